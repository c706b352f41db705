// The option names of the program's option table (options.h), --help, the
// manual page, the info manual and the bash, zsh and fish completions are
// the same: each of them names every option of the table, and none names
// one that the table lacks. The two manuals also agree on the run forms and
// on the environment variables.
//
// The completions are asked through their shells (what they offer after
// "qinstall -"); the manuals are read as sources, where an option name is
// marked as one.
#include "harness.h"
#include "options.h"
#include "testdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qs::test {
namespace {

using Names = std::set<std::string>;

const std::string source_dir = QS_SOURCE_DIR;

std::string read_source(const std::string &rel)
{
  std::ifstream in(source_dir + "/" + rel);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have(const char *program)
{
  return system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Group 1 of every match of PATTERN in TEXT.
Names matches(const std::string &text, const std::regex &pattern)
{
  Names out;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
    out.insert((*it)[1].str());
  return out;
}

// An option name: "-x" or "--long-name", without what follows it ("=VALUE",
// "[=VALUE]", "+").
const std::string name_re = "(--?[A-Za-z][A-Za-z0-9-]*)";

// The lines of OUTPUT, each up to its first tab (fish puts the description
// there) and without a trailing "=" (an option that takes a value).
Names offered(const std::string &output)
{
  Names out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty() && line.back() == '=')
      line.pop_back();
    if (!line.empty())
      out.insert(line);
  }
  return out;
}

// The reference: the option table that getopt_long and --help are made
// from, as "--name" for each long name and "-x" for each short letter.
Names table_options()
{
  Names out;
  for (const Option_spec &o : option_table()) {
    if (o.name != nullptr)
      out.insert(std::string("--") + o.name);
    if (o.letter)
      out.insert(std::string("-") + static_cast<char>(o.id));
  }
  return out;
}

// Every option name in the help text that starts a word (at the start of a
// line or after a blank, a bracket or a comma), so that "rwxr-xr-x" and
// "copy-on-write" do not count.
Names help_options()
{
  RunResult help = run({"--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  return matches(help.out, std::regex("(?:^|[\\s\\[(,])" + name_re));
}

// The manual page marks option names in bold: a bold span that begins with
// a dash ("\fB\-\-mode\fR"; "\fBobjcopy \-\-only\-keep\-debug\fR" is another
// program's).
Names manual_page_options()
{
  std::string roff = std::regex_replace(read_source("doc/qinstall.1"), std::regex("\\\\-"), "-");
  return matches(roff, std::regex("\\\\fB" + name_re));
}

// The info manual marks them with @option{...} and lists them in tables of
// options (@item, @itemx).
Names info_manual_options()
{
  std::string texi = read_source("doc/quaystone.texi");
  Names out = matches(texi, std::regex("@option\\{" + name_re));
  for (const auto &n : matches(texi, std::regex("(?:^|\\n)@itemx? " + name_re)))
    out.insert(n);
  return out;
}

// What the bash completion offers for "qinstall -".
std::optional<Names> bash_options(const std::string &dir)
{
  if (!have("bash"))
    return std::nullopt;
  return offered(
      output_of(dir, "bash -c \"source '" + source_dir +
                         "/completions/qinstall.bash'; COMP_WORDS=(qinstall -); "
                         "COMP_CWORD=1; _qinstall; printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\""));
}

// What fish offers for "qinstall -" (its settings under DIR).
std::optional<Names> fish_options(const std::string &dir)
{
  if (!have("fish"))
    return std::nullopt;
  return offered(output_of(dir, "XDG_CONFIG_HOME='" + dir + "/xdg/config' XDG_DATA_HOME='" + dir +
                                    "/xdg/data' fish -c \"source '" + source_dir +
                                    "/completions/qinstall.fish'; complete -C 'qinstall -'\""));
}

// The options of the zsh completion's _arguments entries, as zsh expands
// them ("{-C,--compare}'[...]'" is two of them): each entry is printed by a
// stand-in _arguments, and its name follows the exclusion list "(...)" and
// a "*". The arguments before the first entry are _arguments' own flags
// ("-s", "-S"), without a "[description]".
std::optional<Names> zsh_options(const std::string &dir)
{
  if (!have("zsh"))
    return std::nullopt;
  std::string printed = output_of(dir, "zsh -f -c '_arguments() { print -rl -- \"$@\"; }; "
                                       "words=(qinstall); source " +
                                           source_dir + "/completions/_qinstall'");
  Names out;
  static const std::regex entry("^(?:\\([^)]*\\))?\\*?" + name_re);
  bool in_entries = false;
  std::istringstream in(printed);
  for (std::string line; std::getline(in, line);) {
    in_entries = in_entries || line.find_first_of("[:") != std::string::npos;
    std::smatch m;
    if (in_entries && std::regex_search(line, m, entry))
      out.insert(m[1].str());
  }
  return out;
}

std::string joined(const Names &names)
{
  std::string out;
  for (const auto &n : names)
    out += " " + n;
  return out;
}

// The one comparison: WHERE names exactly the options of REFERENCE.
void expect_same_options(const std::string &where, const Names &reference, const Names &names)
{
  Names missing, extra;
  for (const auto &n : reference)
    if (!names.count(n))
      missing.insert(n);
  for (const auto &n : names)
    if (!reference.count(n))
      extra.insert(n);
  EXPECT_TRUE(missing.empty()) << where << " lacks" << joined(missing);
  EXPECT_TRUE(extra.empty()) << where << " names options the option table lacks:" << joined(extra);
}

class OptionLists : public TestDir {};

TEST_F(OptionLists, HelpManualsAndCompletionsNameTheOptionsOfTheTable)
{
  Names reference = table_options();
  // Guards against a parser that finds nothing: 15 short options, 30 long.
  ASSERT_GE(reference.size(), 45u) << joined(reference);
  for (const char *n : {"-b", "-Z", "--backup", "--context", "--pairs-from", "--help"})
    ASSERT_TRUE(reference.count(n)) << n;

  struct Source {
    std::string where;
    std::optional<Names> names; // none: its shell is not installed
  } sources[] = {
      {"--help", help_options()},
      {"doc/qinstall.1", manual_page_options()},
      {"doc/quaystone.texi", info_manual_options()},
      {"completions/qinstall.bash", bash_options(dir_)},
      {"completions/_qinstall", zsh_options(dir_)},
      {"completions/qinstall.fish", fish_options(dir_)},
  };
  std::string unchecked;
  for (const auto &s : sources) {
    if (s.names)
      expect_same_options(s.where, reference, *s.names);
    else
      unchecked += " " + s.where;
  }
  if (!unchecked.empty())
    GTEST_SKIP() << "not checked, its shell is not installed:" << unchecked;
}

// The text of ROFF's section NAME (".SH NAME" up to the next ".SH").
std::string roff_section(const std::string &roff, const std::string &name)
{
  size_t start = roff.find("\n.SH " + name + "\n");
  if (start == std::string::npos)
    return "";
  start += name.size() + 6;
  return roff.substr(start, roff.find("\n.SH ", start) - start);
}

// The text of TEXI between START and the next "@node" or "@end example".
std::string texi_part(const std::string &texi, const std::string &start, const std::string &end)
{
  size_t at = texi.find(start);
  if (at == std::string::npos)
    return "";
  at += start.size();
  return texi.substr(at, texi.find(end, at) - at);
}

// The run forms (the manual page's SYNOPSIS, the info manual's list at the
// start of "qinstall invocation") have the same number of lines and name the
// same options; the environment variables are the same in both.
TEST(ManualsAgree, RunFormsAndEnvironment)
{
  std::string roff = std::regex_replace(read_source("doc/qinstall.1"), std::regex("\\\\-"), "-");
  std::string texi = read_source("doc/quaystone.texi");

  std::string synopsis = roff_section(roff, "SYNOPSIS");
  std::string forms = texi_part(texi, "@node qinstall invocation", "@end example");
  forms = forms.substr(forms.find("@example"));
  auto count = [](const std::string &text, const std::regex &line) {
    return std::distance(std::sregex_iterator(text.begin(), text.end(), line), {});
  };
  long man_forms = count(synopsis, std::regex("(?:^|\\n)\\.B qinstall\\n"));
  EXPECT_GE(man_forms, 5);
  EXPECT_EQ(count(forms, std::regex("\\nqinstall ")), man_forms) << forms;
  EXPECT_EQ(matches(forms, std::regex("[\\s\\[]" + name_re)),
            matches(synopsis, std::regex("\\\\fB" + name_re)))
      << forms;

  std::string man_env = roff_section(roff, "ENVIRONMENT");
  std::string info_env = texi_part(texi, "@node Environment", "@node");
  // The tags: ".B NAME", or ".BR A \", \" B" for several.
  Names man_vars;
  for (const auto &tag : matches(man_env, std::regex("(?:^|\\n)\\.BR? ([^\\n]*)")))
    for (const auto &v : matches(tag, std::regex("([A-Z][A-Z_]+)")))
      man_vars.insert(v);
  Names info_vars = matches(info_env, std::regex("\\n@itemx? ([A-Z][A-Z_]+)"));
  EXPECT_GE(info_vars.size(), 8u) << joined(info_vars);
  EXPECT_EQ(joined(man_vars), joined(info_vars));
}

} // namespace
} // namespace qs::test
