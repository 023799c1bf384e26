<?php
/**
 * Plugin Name: Hello Zuvo
 * Description: Adds a line to every page's footer.
 * Version: 1.0
 * Author: Zuvo
 */

add_action('wp_footer', function () {
    echo '<p id="hello-zuvo">Hello from a plugin</p>';
});
