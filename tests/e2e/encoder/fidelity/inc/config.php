<?php
// The settings the page reads.
return ['name' => 'wiki', 'end' => '?>', 'pattern' => '/<\?xml .*?\?>/i'];
