<?php $seen = "seen $local"; ?>
