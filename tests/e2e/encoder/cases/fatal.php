<?php
register_shutdown_function(function () { echo "\nshutdown ran in ", basename(__FILE__), "\n"; });
echo "before\n";
ini_set('memory_limit', '4M');
$s = str_repeat('x', 64 * 1024 * 1024);
echo "after\n";
