<?php
echo "no return here\n";
