<?php header('X-Zuvo-Test: yes'); header('Content-Type: text/plain'); ?>
body <?= strtoupper('text') ?>
