<?php
function twice($n) { return 2 * $n; }
class Greeter { function hi() { return "hi from " . basename(__FILE__); } }
?>
