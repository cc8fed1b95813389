/*
 * Turns the text of a strace trace into StraceLine records and breaks single arguments down
 * further. read_strace hands each line to parse_strace_line, which strips a leading pid, picks the
 * kind from how the line begins and passes what follows a call's name to read_call. That splits
 * the arguments with split_top_level and, where the closing parenthesis was found, leaves the rest
 * to read_result. Arguments stay as printed until a caller runs string_arg, array_arg, struct_arg
 * or flags_arg on them. No state is kept between lines, so an unfinished call and its resumed half
 * are two records.
 */
#include "strace_line.hpp"

#include "files.hpp"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace siglog_test {
namespace {

// Strips spaces only, not tabs. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// Splits `text` at the commas (or `separator`) outside quotes and brackets;
// stops at a ')' that closes nothing opened in it, and says where in `end`.
std::vector<std::string> split_top_level(std::string_view text, char separator,
                                         std::size_t *end = nullptr)
{
    std::vector<std::string> parts;
    int depth = 0;
    bool quoted = false;
    std::size_t from = 0;
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++at;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
            --depth;
        } else if (c == ')') {
            break;
        } else if (c == separator && depth == 0) {
            parts.emplace_back(trim(text.substr(from, at - from)));
            from = at + 1;
        }
    }
    // Blank text gives no parts, but once a separator was seen an empty last piece is kept: "a,"
    // gives "a" and "".
    if (const auto last = trim(text.substr(from, at - from)); !last.empty() || !parts.empty()) {
        parts.emplace_back(last);
    }
    if (end != nullptr) {
        *end = at;
    }
    return parts;
}

// " = 1", " = -1 EINTR (Interrupted system call)", " = ?", " = 0x5555..."
void read_result(std::string_view rest, StraceLine &line)
{
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    // Splits at white space: " = -1 EINTR (Interrupted system call)" gives "-1" and "EINTR", and
    // the explanation is left unread.
    std::istringstream in{std::string(rest.substr(equals + 1))};
    std::string value;
    in >> value >> line.error;
    char *end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 0);  // decimal, or 0x... for an address
    // The whole word must be a number. With "?" strtol stops at once, *end is '?', and the result
    // stays nullopt.
    if (!value.empty() && *end == '\0') {
        line.result = number;
    }
    // An errno name starts with a capital; a note in parentheses after a successful result, as in
    // "= 1 ([...])", does not and is dropped.
    if (line.error.empty() || std::isupper(static_cast<unsigned char>(line.error[0])) == 0) {
        line.error.clear();
    }
}

// What follows "name(": the arguments, then the result or a marker.
void read_call(std::string_view rest, StraceLine &line)
{
    std::size_t end = 0;
    line.args = split_top_level(rest, ',', &end);
    // The marker has no comma of its own, so it sits in the last piece: "3, <unfinished ...>"
    // splits into "3" and the marker, which leaves an empty piece to remove. Such a line has no
    // result yet, hence the early return.
    if (!line.args.empty()) {
        std::string &last = line.args.back();
        for (const auto &[marker, kind] :
             {std::pair{"<unfinished ...>", StraceLine::Kind::unfinished},
              std::pair{"<detached ...>", StraceLine::Kind::detached}}) {
            if (const auto at = last.find(marker); at != std::string::npos) {
                line.kind = kind;
                // The view points into `last` itself, so a new string is built before the old one
                // is overwritten.
                last = std::string(trim(std::string_view(last).substr(0, at)));
                if (last.empty()) {
                    line.args.pop_back();
                }
                return;
            }
        }
    }
    // `end` is short of the size only where a ')' stopped the split; the + 1 steps over it.
    if (end < rest.size()) {
        read_result(rest.substr(end + 1), line);
    }
}

}  // namespace

StraceLine parse_strace_line(std::string_view text)
{
    StraceLine line;
    const auto digits = text.find_first_not_of("0123456789");
    // Digits count as a pid only with a space after them. A line without one keeps pid 0.
    if (digits != 0 && digits != std::string_view::npos && text[digits] == ' ') {
        line.pid = static_cast<pid_t>(std::stol(std::string(text.substr(0, digits))));
        text = trim(text.substr(digits));
    }
    // These prefixes are tested before the search for '(', since a parenthesis further on would
    // otherwise make the line look like a call.
    if (starts_with(text, "--- ")) {
        line.kind = StraceLine::Kind::signal;
        const auto name_end = text.find(' ', 4);
        line.name = std::string(text.substr(4, name_end - 4));
        // The braces stay on and the structure stays one argument, ready for struct_arg.
        if (const auto brace = text.find('{'); brace != std::string_view::npos) {
            line.args = {std::string(text.substr(brace, text.rfind('}') - brace + 1))};
        }
        return line;
    }
    if (starts_with(text, "+++ ")) {
        line.kind = StraceLine::Kind::exit;
        line.name = std::string(trim(text.substr(4, text.rfind("+++") - 4)));
        return line;
    }
    if (starts_with(text, "<... ")) {
        const auto resumed = text.find(" resumed>");
        if (resumed == std::string_view::npos) {
            return line;
        }
        line.kind = StraceLine::Kind::resumed;
        line.name = std::string(text.substr(5, resumed - 5));
        // The 9 is the length of " resumed>". For "<... close resumed>) = 0" the split stops at
        // once, giving no arguments and result 0.
        read_call(text.substr(resumed + 9), line);
        return line;
    }
    const auto paren = text.find('(');
    if (paren == std::string_view::npos || paren == 0) {
        return line;
    }
    // Set before read_call, which may replace it with unfinished or detached.
    line.kind = StraceLine::Kind::call;
    line.name = std::string(text.substr(0, paren));
    read_call(text.substr(paren + 1), line);
    return line;
}

std::vector<StraceLine> read_strace(const std::string &path)
{
    std::istringstream in(read_file(path));
    std::vector<StraceLine> lines;
    for (std::string text; std::getline(in, text);) {
        // A line of no known form is kept as Kind::other, so entries match the file's lines one to
        // one.
        lines.push_back(parse_strace_line(text));
    }
    return lines;
}

std::string string_arg(std::string_view arg)
{
    const auto open = arg.find('"');
    // The last quote is the closing one even if the string holds \" inside. Anything after it,
    // such as the "..." of a shortened string, is ignored.
    const auto close = arg.rfind('"');
    std::string out;
    if (open == std::string_view::npos || close == open) {
        return out;
    }
    const std::string_view body = arg.substr(open + 1, close - open - 1);
    for (std::size_t at = 0; at < body.size(); ++at) {
        // A lone backslash at the very end has nothing to escape and is copied as it is.
        if (body[at] != '\\' || at + 1 == body.size()) {
            out += body[at];
            continue;
        }
        const char c = body[++at];
        switch (c) {
        case 'x':
            // Takes exactly two hex digits; std::stoi throws if there is no digit to read.
            out += static_cast<char>(std::stoi(std::string(body.substr(at + 1, 2)), nullptr, 16));
            at += 2;
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 'v':
            out += '\v';
            break;
        case 'f':
            out += '\f';
            break;
        default:
            // `at` is on the first digit. "\101" gives n = 3 and the value 65, 'A'; "\08" stops
            // before the 8, giving a zero byte and then '8'.
            if (c >= '0' && c <= '7') {  // up to three octal digits
                std::size_t n = 1;
                while (n < 3 && at + n < body.size() && body[at + n] >= '0' &&
                       body[at + n] <= '7') {
                    ++n;
                }
                out += static_cast<char>(std::stoi(std::string(body.substr(at, n)), nullptr, 8));
                // One less than the digits read, because the loop's ++at adds the last step.
                at += n - 1;
            } else {
                out += c;  // \" and \\ .
            }
        }
    }
    return out;
}

std::vector<std::string> array_arg(std::string_view arg)
{
    const std::string_view inner = trim(arg);
    if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']') {
        return {};
    }
    // With the outer brackets off, the array's own commas are at depth 0 while those inside an
    // element are not: "[{a=1, b=2}, {a=3}]" gives two elements.
    return split_top_level(inner.substr(1, inner.size() - 2), ',');
}

std::map<std::string, std::string> struct_arg(std::string_view arg)
{
    const std::string_view inner = trim(arg);
    std::map<std::string, std::string> fields;
    if (inner.size() < 2 || inner.front() != '{' || inner.back() != '}') {
        return fields;
    }
    for (const std::string &field : split_top_level(inner.substr(1, inner.size() - 2), ',')) {
        // Cuts at the first '=', so a nested structure keeps its own in the value. A piece without
        // one, such as "...", is left out.
        const auto equals = field.find('=');
        if (equals != std::string::npos) {
            fields[field.substr(0, equals)] = field.substr(equals + 1);
        }
    }
    return fields;
}

std::set<std::string> flags_arg(std::string_view arg)
{
    // A set, so that flags printed in another order still compare equal.
    std::set<std::string> flags;
    for (const std::string &flag : split_top_level(arg, '|')) {
        if (flag != "0") {
            flags.insert(flag);
        }
    }
    return flags;
}

}  // namespace siglog_test
