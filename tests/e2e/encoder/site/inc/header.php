<header>Header from <?= basename(__FILE__) ?> in <?= basename(__DIR__) ?></header>
<?php $fromHeader = "set in the header, seen by $title"; ?>
