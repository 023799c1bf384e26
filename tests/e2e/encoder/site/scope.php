<?php
function render() {
    $local = 'inside';
    include __DIR__ . '/inc/scoped.php';
    return $seen;
}
class View {
    private $name = 'view object';
    public function show() { include __DIR__ . '/inc/method.php'; }
}
$local = 'global';
echo render(), "\n";
echo $local, ' ', isset($seen) ? 'leaked' : 'kept', "\n";
(new View())->show();
