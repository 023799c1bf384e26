<?xml version="1.0" encoding="UTF-8"?>
<?php
// What include and require give back, and files that only plain PHP used to run right.
$config = include __DIR__ . '/inc/config.php';
var_dump($config);
var_dump(include __DIR__ . '/inc/noreturn.php');
var_dump(require __DIR__ . '/inc/returnnull.php');
var_dump(include __DIR__ . '/inc/empty.php');
var_dump(include __DIR__ . '/inc/blank.php');
var_dump(include __DIR__ . '/inc/shebang.php');
var_dump(include __DIR__ . '/inc/oldloader.php');
var_dump(include __DIR__ . '/inc/halt.php');
function traced() { return include __DIR__ . '/inc/trace.php'; }
var_dump(traced());
echo 'line ', __LINE__, "\n";
trigger_error('warning on a known line', E_USER_WARNING);
?>
<? echo "short tags are text" ?>
<p><?= count($config) ?> keys</p>
