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
