<?php
/**
 * Plugin Name: Hello Zuvo
 * Description: A plugin whose header is read as data.
 * Version: 1.2
 */

function hello_zuvo()
{
    return 'hello from ' . basename(__FILE__) . ' on line ' . __LINE__;
}

// Run as the file itself: no decoder call stands between it and its includer.
$hello_frames = implode(',', array_column(debug_backtrace(), 'function'));
