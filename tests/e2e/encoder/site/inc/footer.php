<footer>Footer \ $x {$y}</footer>
<?php
echo "footer ends in an open block\n";
echo implode(',', array_map('basename', get_included_files())), "\n";
