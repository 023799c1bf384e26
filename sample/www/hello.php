<?php
// A small page for the benchmark and the tests: method, query and form values.
header('Content-Type: text/plain; charset=utf-8');
echo "Hello from PHP ", PHP_MAJOR_VERSION, "\n";
echo "method=", $_SERVER['REQUEST_METHOD'] ?? '', "\n";
foreach ($_GET as $k => $v) echo "get:", $k, "=", is_array($v) ? 'array' : $v, "\n";
foreach ($_POST as $k => $v) echo "post:", $k, "=", is_array($v) ? 'array' : $v, "\n";
