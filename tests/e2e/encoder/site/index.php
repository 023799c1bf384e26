<!DOCTYPE html>
<html><head><title><?= $title = 'Zuvo & "friends"' ?></title></head>
<body>
<?php include 'inc/header.php'; ?>
<p>Price: $name costs {$price} and ${x}; \n \\ \$ \' stay as typed.</p>
_END_
_END_1; not the end either
<ul>
<?php
  $items = ['a', 'b'];
  foreach ($items as $i) { ?>
  <li><?= $i ?></li>
<?php } ?>
</ul>
<?php echo $fromHeader ?>
<?php echo ' / ' ?>
<?php require_once __DIR__ . '/lib/funcs.php'; require_once 'lib/funcs.php'; echo twice(21), "\n" ?>
<?PHP
$h = <<<EOT
Heredoc with $title
EOT;
echo $h, "\n", (new Greeter())->hi();
?>
File: <?= basename(__FILE__) ?> Dir: <?= basename(__DIR__) ?>
<?php include 'inc/footer.php';
