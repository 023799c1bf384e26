<?php
// Plugin Name: Line Comments
# Version: 0.9
#[Attribute]
class LineCommentsPlugin {}
function line_comments() { return "line comments on line " . __LINE__; }
