<?php
echo "written by the old encoder\n";
