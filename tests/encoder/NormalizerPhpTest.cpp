// The normaliser on PHP's lexical cases, checked against the real PHP command line:
// each source's normalised code is as expected, passes `php -l`, and prints what
// the source itself prints.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "encoder/uNormalizer.h"
#include "encoder/uUtily.h"
#include "tests/common/TempDir.h"

using namespace encoder;

namespace {

// The echo of an HTML chunk that holds no quote or backslash.
std::string Echo(const std::string& chunk) { return "echo '" + chunk + "';"; }

// Result of one PHP run: status stays -1 when the pipe could not be opened, and output holds
// stdout and stderr together because of the 2>&1 below.
struct PhpRun {
    int status = -1;
    std::string output;
};

// PHP without a php.ini, short_open_tag as given.
PhpRun Php(const std::string& args, bool shortTags = false) {
    // -n ignores every php.ini and short_open_tag is set explicitly, so a run depends only on the
    // argument; display_errors=1 with 2>&1 puts parse errors into the captured text, so a parse
    // error in one file must be matched by the same error in the other.
    const std::string command = std::string(ZUVO_PHP_CLI) + " -n -d short_open_tag=" + (shortTags ? "1" : "0") +
                                " -d display_errors=1 " + args + " 2>&1";
    PhpRun run;
    // pclose is the deleter, so the pipe is still closed if anything below leaves the function
    // before release.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    // A failed popen gives status -1 and no output, which fails every status comparison the tests
    // make.
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) run.output.append(buffer.data(), n);
    // release() first so the deleter does not close the pipe a second time; the value kept is
    // pclose's wait status, 0 when PHP exited with 0.
    run.status = pclose(pipe.release());
    return run;
}

// Single quotes make the shell take the path as one word; this holds only while the path contains
// no single quote.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The pairs for a PHP whose short_open_tag is off: "<?" is text there.
const TPHPDelimitersList NoShortTagPairs = {{"<?php", "?>"}, {"<?=", "?>"}};

}  // namespace

// The lexical cases with short_open_tag=Off (PHP's recommended setting) and a
// config.ini without "<?".
TEST(NormalizerPhp, LexicalCases) {
    // what names the case in the trace, source is the page, code is the exact normalised text
    // expected; run false keeps the NormalizeScript check but skips lint and the output
    // comparison.
    struct Case {
        const char* what;
        std::string source;
        std::string code;
        bool run = true;  // also compare what PHP prints
    } cases[] = {
        {"end text in a single-quoted string", "<?php echo 'a?>b'; ?>c", " echo 'a?>b'; ;" + Echo("c")},
        {"escaped quote before the end text", "<?php echo 'it\\'s ?> \\\\'; ?>", " echo 'it\\'s ?> \\\\'; ;"},
        {"double-quoted string with escapes", "<?php echo \"q\\\"?>\\\\\"; ?>!", " echo \"q\\\"?>\\\\\"; ;" + Echo("!")},
        {"interpolation holding a quoted key",
         "<?php $a = ['x?>' => 1]; echo \"v{$a[\"x?>\"]}${a['x?>']}\"; ?>.",
         " $a = ['x?>' => 1]; echo \"v{$a[\"x?>\"]}${a['x?>']}\"; ;" + Echo("."), false},
        {"heredoc with the end text and an interpolation", "<?php $a = 1; echo <<<EOT\nx ?> {$a} \"\nEOT;\n?>\ny",
         " $a = 1; echo <<<EOT\nx ?> {$a} \"\nEOT;\n;\n" + Echo("y")},
        {"quoted heredoc label", "<?php echo <<<\"EOT\"\n?>\nEOT;\n?>", " echo <<<\"EOT\"\n?>\nEOT;\n;"},
        {"nowdoc with quotes and the end text", "<?php echo <<<'N'\n' ?> \" {$x}\nN;\n?>z",
         " echo <<<'N'\n' ?> \" {$x}\nN;\n;" + Echo("z")},
        {"indented closing label", "<?php echo <<<EOT\n  a ?>\n  EOT . \"!\";\n?>", " echo <<<EOT\n  a ?>\n  EOT . \"!\";\n;"},
        {"label inside a heredoc line does not close it", "<?php echo <<<EOT\na EOT ?>\nEOTX\nEOT;\n?>",
         " echo <<<EOT\na EOT ?>\nEOTX\nEOT;\n;"},
        {"empty heredoc", "<?php echo <<<EOT\nEOT;\necho 1 ?>", " echo <<<EOT\nEOT;\necho 1 ;"},
        {"shift operator is no heredoc", "<?php echo 1 << 2 ?>", " echo 1 << 2 ;"},
        {"block comment hides the end text", "<?php /* ?> */ echo 1; ?>", " /* ?> */ echo 1; ;"},
        {"// comment ends at the end text", "<?php echo 1; // c ?>x", " echo 1; // c \n;" + Echo("x")},
        {"# comment ends at the end text", "<?php echo 2; # c ?>\ny", " echo 2; # c \n;" + Echo("y")},
        {"comment ends at the line end", "<?php // '?\n echo 3 ?>", " // '?\n echo 3 ;"},
        {"#[ is an attribute, not a comment", "<?php #[Attr] function f() {} echo 3 ?>",
         " #[Attr] function f() {} echo 3 ;"},
        {"regular expression with the end text", "<?php echo preg_match('/<\\?xml .*?\\?>/i', '<?xml a ?>'); ?>",
         " echo preg_match('/<\\?xml .*?\\?>/i', '<?xml a ?>'); ;"},
        {"atomic group", "<?php echo preg_match(\"/(?>a+)b/\", \"aab\") ?>", " echo preg_match(\"/(?>a+)b/\", \"aab\") ;"},
        {"backticks hide the end text", "<?php $f = fn() => `x ?>`; ?>", " $f = fn() => `x ?>`; ;", false},
        {"end text in a string in an echo form", "<?= '?>' ?>", "echo  '?>' ;"},
        {"xml declaration is HTML", "<?xml version=\"1.0\"?>\n<p><?php echo 1 ?></p>",
         Echo("<?xml version=\"1.0\"?>\n<p>") + " echo 1 ;" + Echo("</p>")},
        {"<?php needs a blank after it", "<?phpinfo ?><?php\techo 1?>", Echo("<?phpinfo ?>") + "\techo 1;"},
        {"<?php at the end of the source", "a<?php", Echo("a")},
        {"open tag in capitals", "<?PHP echo 1 ?>", " echo 1 ;"},
        {"echo form", "<p><?= 1 + 1 ?></p>", Echo("<p>") + "echo  1 + 1 ;" + Echo("</p>")},
        {"echo form ending in a comment", "<?= 7 // seven ?>\n<?php echo 8; ?>", "echo  7 // seven \n; echo 8; ;"},
        {"short tag is printed as text", "<? echo 5 ?>", Echo("<? echo 5 ?>")},
        {"open tag inside a block is code", "<?php echo '<?php'; ?>", " echo '<?php'; ;"},
        {"unterminated string runs to the end", "<?php echo 'a ?>", " echo 'a ?>", false},
        {"first line #! is skipped", "#!/usr/bin/env php\n<?php echo 1; ?>", "\n echo 1; ;"},
        {"#! with CR LF", "#!/usr/bin/php\r\nA", "\n" + Echo("A")},
        {"whitespace-only file", " \n\t\n", Echo(" \n\t\n")},
        {"blanks after the last block", "<?php echo 1; ?>\n\n  ", " echo 1; ;\n" + Echo("\n  ")},
        {"HTML with quotes and backslashes", "<a href='x'>\\n</a><?php echo 1 ?>", "echo '<a href=\\'x\\'>\\\\n</a>'; echo 1 ;"},
        {"lines keep their numbers", "<p>\n</p>\n<?php\n\necho __LINE__;\n?>\n\n<?php echo __LINE__ // c ?>\n<?= __LINE__ ?>",
         Echo("<p>\n</p>\n") + "\n\necho __LINE__;\n;\n" + Echo("\n") + " echo __LINE__ // c \n;echo  __LINE__ ;"},
        {"empty file", "", ""},
    };

    // One scratch folder for all cases: both files are rewritten by each case before PHP reads
    // them.
    TempDir dir;
    const std::string plain = dir / "plain.php";
    const std::string normalised = dir / "normalised.php";
    // Each case is checked three ways: the normalised text byte for byte, the encoded file through
    // php -l, and the encoded file's output and exit status against the plain page's.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TPHPDelimitersList& pairs = NoShortTagPairs;
        EXPECT_EQ(NormalizeScript(c.source, pairs), c.code);
        // With the third argument true, NormalizerTest expects EncodeScript to give the normalised
        // code inside "<?php" and "?>" with nothing to decode, so PHP can run the file as written.
        StringToFile(normalised, EncodeScript(c.source, pairs, true, ""));
        if (c.run) {
            // php -l only parses the file, so status 0 shows that the normalised code is valid
            // PHP.
            const PhpRun lint = Php("-l " + Quoted(normalised));
            EXPECT_EQ(lint.status, 0) << lint.output;
            StringToFile(plain, c.source);
            // Runs with short_open_tag off, matching NoShortTagPairs, so both PHP and the
            // normaliser treat "<?" as text.
            const PhpRun want = Php(Quoted(plain));
            const PhpRun got = Php(Quoted(normalised));
            EXPECT_EQ(got.output, want.output);
            // Exit status must match too, so a fatal error in the plain page has to stay fatal in
            // the normalised one.
            EXPECT_EQ(got.status, want.status);
        }
    }
}

// The built-in pairs open code at "<?" as PHP does with short_open_tag on (its
// default, and the package's php.ini): the normalised code prints what the plain
// source prints, a parse error included.
TEST(NormalizerPhp, ShortTagsAsPhpOpensThemByDefault) {
    // No run flag here: every case is also run through PHP.
    struct Case {
        const char* what;
        std::string source;
        std::string code;
    } cases[] = {
        {"short tag", "<p><? echo \"x\" . strrev(\"y\"); ?></p>",
         Echo("<p>") + " echo \"x\" . strrev(\"y\"); ;" + Echo("</p>")},
        {"short tag without a blank", "<?echo 5;?>|<?\necho 6?>", "echo 5;;" + Echo("|") + "\necho 6;"},
        {"echo form", "<p><?= 1 + 1 ?></p>", Echo("<p>") + "echo  1 + 1 ;" + Echo("</p>")},
        {"<?php still wins", "<?php echo 7 ?>", " echo 7 ;"},
        {"<?php without a blank is a short tag", "<?phpinfo ?>", "phpinfo ;"},
        {"xml declaration in HTML is code: a parse error, as plain", "<?xml version=\"1.0\"?>\n<p>x</p>",
         "xml version=\"1.0\";\n" + Echo("<p>x</p>")},
        {"xml declaration printed from code", "<?php echo '<?xml version=\"1.0\"?>', \"\\n\"; ?><r/>",
         " echo '<?xml version=\"1.0\"?>', \"\\n\"; ;" + Echo("<r/>")},
    };
    // Both files are named page.php in two sibling folders, so PHP's messages for them can differ
    // only in the folder part.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "plain");
    std::filesystem::create_directories(dir.path() / "normalised");
    const std::string plain = (dir.path() / "plain" / "page.php").string();
    const std::string normalised = (dir.path() / "normalised" / "page.php").string();
    // The two files' folders differ in messages only.
    const auto masked = [&](std::string out) {
        // Replaces every occurrence of either folder with DIR; the search always restarts at the
        // front, which ends because "DIR" contains neither folder path.
        for (const std::string& folder : {dir / "plain", dir / "normalised"})
            for (size_t at; (at = out.find(folder)) != std::string::npos;) out.replace(at, folder.size(), "DIR");
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // DefaultDelimiters opens code at a bare "<?", so "<?phpinfo" gives code "phpinfo", as the
        // cases expect.
        EXPECT_EQ(NormalizeScript(c.source, DefaultDelimiters()), c.code);
        StringToFile(normalised, EncodeScript(c.source, DefaultDelimiters(), true, ""));
        StringToFile(plain, c.source);
        // Both runs have short_open_tag on, as the built-in pairs assume.
        const PhpRun want = Php(Quoted(plain), true);
        const PhpRun got = Php(Quoted(normalised), true);
        EXPECT_EQ(masked(got.output), masked(want.output));
        EXPECT_EQ(got.status, want.status);
        // Guards against PHP having read the tags as text: the pages whose code holds "echo" would
        // then print that word.
        EXPECT_EQ(want.output.find("echo"), std::string::npos) << "the plain page shows code";
    }
}

TEST(NormalizerPhp, HaltCompilerIsNotEncodable) {
    // The same built-in pairs serve both the rejected and the accepted sources.
    const TPHPDelimitersList pairs = DefaultDelimiters();
    for (const std::string source : {
             "<?php echo 1; __halt_compiler(); data ?> more",
             "A<?php ?>B<?php __HALT_COMPILER();",
             "<?php\n__halt_compiler\n();",
         }) {
        // A real call is refused whatever the case of its letters and with a line break between
        // the name and its parentheses.
        EXPECT_THROW(NormalizeScript(source, pairs), ENotEncodable) << source;
        // The encoding path with a key refuses the same sources.
        EXPECT_THROW(EncodeScript(source, pairs, false, "k"), ENotEncodable) << source;
    }
    // The name elsewhere is no call: in HTML, strings, comments, variables, members.
    for (const std::string source : {
             "__halt_compiler(); <?php echo 1 ?>",
             "<?php echo '__halt_compiler();'; // __halt_compiler();\n /* __halt_compiler() */ ?>",
             "<?php $__halt_compiler = 1; $o->__halt_compiler(); X::__halt_compiler(); ?>",
         }) {
        // Only the call in code is refused: the name as HTML, inside a string or comment, as a
        // variable, or after -> or :: passes.
        EXPECT_NO_THROW(NormalizeScript(source, pairs)) << source;
    }
}
