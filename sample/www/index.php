<?php
// The sample site's guest book. Its SQLite database is the copy that the
// server made at start-up ([SQLite] CopyDataToHardDisk) in the folder that it
// hands to scripts as ZUVO_SQLITE_BASEDIR.

function page_start($title)
{
    echo "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>",
        htmlspecialchars($title), "</title>",
        "<link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n",
        "<h1><img src=\"/img/zuvo.png\" alt=\"\" width=\"16\" height=\"16\"> ",
        htmlspecialchars($title), "</h1>\n";
}

$dir = getenv('ZUVO_SQLITE_BASEDIR');
if ($dir === false || $dir === '') {
    header('Status: 500 Internal Server Error');
    page_start('Guest book');
    echo "<p>The SQLite data copy is off in http.ini, so there is no database to use.</p></body></html>\n";
    exit;
}

try {
    $db = new SQLite3($dir . '/guestbook.db');
    $db->enableExceptions(true);
    $db->busyTimeout(2000);
    $db->exec('CREATE TABLE IF NOT EXISTS entries (id INTEGER PRIMARY KEY AUTOINCREMENT,'
        . ' name TEXT NOT NULL, message TEXT NOT NULL, created TEXT NOT NULL)');

    if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
        $name = trim((string)($_POST['name'] ?? ''));
        $message = trim((string)($_POST['message'] ?? ''));
        if ($name !== '' && $message !== '') {
            $insert = $db->prepare('INSERT INTO entries (name, message, created) VALUES (:name, :message, :created)');
            $insert->bindValue(':name', substr($name, 0, 80), SQLITE3_TEXT);
            $insert->bindValue(':message', substr($message, 0, 1000), SQLITE3_TEXT);
            $insert->bindValue(':created', gmdate('Y-m-d H:i:s'), SQLITE3_TEXT);
            $insert->execute();
            header('Location: /index.php?added=' . $db->lastInsertRowID());
        } else {
            header('Location: /index.php?missing=1');
        }
        exit;
    }

    page_start('Guest book');
    if (isset($_GET['added'])) echo "<p class=\"note\">Thank you, your entry is saved.</p>\n";
    if (isset($_GET['missing'])) echo "<p class=\"note\">Please give a name and a message.</p>\n";

    $count = $db->querySingle('SELECT COUNT(*) FROM entries');
    echo "<p>", (int)$count, " entries in ", htmlspecialchars($dir . '/guestbook.db'), "</p>\n<ul>\n";
    $rows = $db->query('SELECT name, message, created FROM entries ORDER BY id DESC LIMIT 50');
    while ($row = $rows->fetchArray(SQLITE3_ASSOC)) {
        echo '<li><b>', htmlspecialchars($row['name']), '</b> (', htmlspecialchars($row['created']), ' UTC): ',
            nl2br(htmlspecialchars($row['message'])), "</li>\n";
    }
    echo "</ul>\n";
    $db->close();
} catch (Exception $e) {
    header('Status: 500 Internal Server Error');
    page_start('Guest book');
    echo '<p>The database cannot be used: ', htmlspecialchars($e->getMessage()), "</p></body></html>\n";
    exit;
}
?>
<form method="post" action="/index.php">
<p><label>Name <input name="name" maxlength="80" required></label></p>
<p><label>Message<br><textarea name="message" rows="4" cols="50" required></textarea></label></p>
<p><button type="submit">Sign the guest book</button></p>
</form>
<p><a href="/about.html">About this site</a> &middot; <a href="/docs/">Documentation</a></p>
</body></html>
