<?php
// Every way zuvoencoder_decode can be called wrongly, and the empty script.
function show($label, $result) { echo $label, ': ', var_export($result, true), "\n"; }
show('no argument', zuvoencoder_decode());
show('two arguments', zuvoencoder_decode('AAAAAA==', 'x'));
show('array', zuvoencoder_decode(['x']));
show('integer', zuvoencoder_decode(5));
show('null', zuvoencoder_decode(null));
show('empty', zuvoencoder_decode(''));
show('five characters', zuvoencoder_decode('AAAAA'));
show('blank inside', zuvoencoder_decode('AA AAA=='));
show('payload of 3 bytes', zuvoencoder_decode(base64_encode("\x05\0\0")));
show('length without blocks', zuvoencoder_decode(base64_encode(pack('V', 5))));
show('cipher part of 15 bytes', zuvoencoder_decode(base64_encode(pack('V', 5) . str_repeat('x', 15))));
show('cipher part of 17 bytes', zuvoencoder_decode(base64_encode(pack('V', 5) . str_repeat('x', 17))));
show('zero length', zuvoencoder_decode('AAAAAA=='));
show('still callable', zuvoencoder_decode('AAAAAA=='));
ob_start();
phpinfo(INFO_MODULES);
$info = ob_get_clean();
preg_match('/^ZuvoEncoder\n\n(.*?)\n\n/ms', $info, $m);
echo "phpinfo:\n", $m[1] ?? '(no section)', "\n";
var_dump(ini_get('zuvoencoder.script_key'));
