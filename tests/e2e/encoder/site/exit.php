A<?php echo "B"; exit; ?>C
