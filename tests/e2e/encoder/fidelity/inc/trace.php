<?php
// Stack traces show the frames that plain PHP shows, and no other.
echo 'trace: ', implode(',', array_map(fn($frame) => $frame['function'], debug_backtrace())), "\n";
return count(debug_backtrace());
