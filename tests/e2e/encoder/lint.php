<?php
// Compiles every .php file below a folder without running it, as `php -l` does;
// prints each file that does not compile and the count.
$failed = 0;
$it = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($argv[1], FilesystemIterator::SKIP_DOTS));
foreach ($it as $file) {
    if (substr($file, -4) !== '.php') continue;
    try {
        if (!opcache_compile_file((string)$file)) { $failed++; echo "FAILED: $file\n"; }
    } catch (Throwable $e) {
        $failed++;
        echo "FAILED: $file: ", $e->getMessage(), " line ", $e->getLine(), "\n";
    }
}
echo "lint failures: $failed\n";
