<?php
$no_header = true; /* Plugin Name: Not A Header */
