<?php
// Lists the plugins as applications do: the header fields are read from the
// first 8 KB of each file's text, then each plugin is loaded and called.
function header_fields($file)
{
    $text = str_replace("\r", "\n", file_get_contents($file, false, null, 0, 8192));
    $fields = [];
    foreach (['Plugin Name', 'Version'] as $field) {
        if (preg_match('/^(?:[ \t]*<\?php)?[ \t\/*#@]*' . preg_quote($field, '/') . ':(.*)$/mi', $text, $m)) {
            $fields[$field] = trim($m[1]);
        }
    }
    return $fields;
}

$names = glob(__DIR__ . '/plugins/*.php');
sort($names);
foreach ($names as $file) {
    $fields = header_fields($file);
    echo basename($file), ': ', $fields['Plugin Name'] ?? '(no header)', ' ', $fields['Version'] ?? '', "\n";
    include $file;
}
echo hello_zuvo(), "\n", line_comments(), "\n";
echo class_exists('LineCommentsPlugin') ? "class loaded\n" : "no class\n";
echo 'frames: ', $hello_frames, "\n";
