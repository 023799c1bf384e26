<p><?= $this->name ?> in <?= static::class ?>/<?= __CLASS__ === '' ? 'no class constant' : __CLASS__ ?></p>
