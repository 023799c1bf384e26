#!/usr/bin/env php
<?php
echo 'shebang skipped, line ', __LINE__, "\n";
