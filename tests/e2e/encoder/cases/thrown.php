<?php
register_shutdown_function(function () { echo "\nshutdown ran\n"; });
echo "before\n";
nope();
echo "after\n";
