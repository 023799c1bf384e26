<?php
// `php -l` on every .php file below a folder, fast: each file is compiled without
// running it in this one process; a file that does not compile here (also one that
// declares a class an earlier file declared) is then checked by `php -l` itself.
// Prints each file that fails and the count.
$failed = 0;
$it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($argv[1], FilesystemIterator::SKIP_DOTS));
foreach ($it as $file) {
    $file = (string)$file;
    if (substr($file, -4) !== '.php') continue;
    try {
        if (opcache_compile_file($file)) continue;
    } catch (Throwable $e) {
    }
    exec(escapeshellarg(PHP_BINARY) . ' -n -l ' . escapeshellarg($file) . ' 2>&1', $output, $status);
    if ($status !== 0) {
        $failed++;
        echo "FAILED: $file\n", implode("\n", $output), "\n";
    }
    $output = [];
}
echo "lint failures: $failed\n";
