#pragma once

// A service unit of connect/ read as systemd reads it, so that tests run the
// command line the unit itself gives, not a copy of it: Environment= and then
// each EnvironmentFile= in order (a later one overrides), and ExecStart=
// expanded with them, "$NAME" as a word of its own split at whitespace into
// zero or more arguments, "${NAME}" anywhere replaced by the value as it
// stands. No shell is involved, as none is under systemd. The subset of
// systemd's syntax that the units and defaults file use: one line per
// setting, values unquoted or in matching quotes, no continuation lines.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct unit_service {
    std::map<std::string, std::string> environment;   // what the command runs with
    std::vector<std::string> argv;                     // ExecStart=, expanded
    std::string restart = "no";                        // Restart=
    double restart_sec = 0.1;                          // RestartSec=, in seconds
    std::vector<int> restart_prevent;                  // RestartPreventExitStatus=
};

namespace unit_file_detail {

inline std::string trimmed(const std::string &s)
{
    const size_t a = s.find_first_not_of(" \t\r");
    const size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

inline std::string unquoted(const std::string &s)
{
    if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0])
        return s.substr(1, s.size() - 2);
    return s;
}

// Words split at whitespace, a double-quoted stretch kept as one.
inline std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    std::string cur;
    bool quoted = false, any = false;
    for (char ch : s) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && isspace(static_cast<unsigned char>(ch))) {
            if (any)
                w.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += ch;
            any = true;
        }
    }
    if (quoted)
        throw std::runtime_error("an unterminated quote in: " + s);
    if (any)
        w.push_back(cur);
    return w;
}

inline bool is_name(const std::string &s)
{
    if (s.empty() || isdigit(static_cast<unsigned char>(s[0])))
        return false;
    for (char ch : s)
        if (!isalnum(static_cast<unsigned char>(ch)) && ch != '_')
            return false;
    return true;
}

// NAME=value lines of an environment file into env; false when it cannot be read.
inline bool read_environment_file(const std::string &path, std::map<std::string, std::string> &env)
{
    std::ifstream in(path);
    if (!in)
        return false;
    for (std::string l; std::getline(in, l);) {
        l = trimmed(l);
        if (l.empty() || l[0] == '#' || l[0] == ';')
            continue;
        const size_t eq = l.find('=');
        if (eq == std::string::npos || !is_name(trimmed(l.substr(0, eq))))
            throw std::runtime_error(path + ": not a NAME=value line: " + l);
        env[trimmed(l.substr(0, eq))] = unquoted(trimmed(l.substr(eq + 1)));
    }
    return true;
}

inline std::string value_of(const std::map<std::string, std::string> &env, const std::string &name)
{
    const auto it = env.find(name);
    return it == env.end() ? "" : it->second;
}

inline double seconds(const std::string &s)
{
    char *end = nullptr;
    const double v = strtod(s.c_str(), &end);
    const std::string unit = trimmed(end);
    if (unit == "ms")
        return v / 1000;
    if (unit.empty() || unit == "s")
        return v;
    throw std::runtime_error("a time this reader does not know: " + s);
}

}  // namespace unit_file_detail

// The unit at path, its environment files read from where files maps their
// names in the unit (e.g. "/etc/default/velvettonebox" to the source tree's
// defaults file), others from their own paths. A name with a leading "-" may
// be missing, as in systemd.
inline unit_service read_unit(const std::string &path,
                              const std::map<std::string, std::string> &files = {})
{
    using namespace unit_file_detail;
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    unit_service u;
    std::vector<std::string> env_files;
    std::string exec, section;
    for (std::string l; std::getline(in, l);) {
        l = trimmed(l);
        if (l.empty() || l[0] == '#' || l[0] == ';')
            continue;
        if (l[0] == '[') {
            section = l;
            continue;
        }
        const size_t eq = l.find('=');
        if (section != "[Service]" || eq == std::string::npos)
            continue;
        const std::string key = trimmed(l.substr(0, eq)), value = trimmed(l.substr(eq + 1));
        if (key == "Environment") {
            for (const std::string &a : words(value)) {
                const size_t e = a.find('=');
                if (e == std::string::npos)
                    throw std::runtime_error(path + ": Environment=" + value);
                u.environment[a.substr(0, e)] = a.substr(e + 1);
            }
        } else if (key == "EnvironmentFile") {
            env_files.push_back(value);
        } else if (key == "ExecStart") {
            exec = value;
        } else if (key == "Restart") {
            u.restart = value;
        } else if (key == "RestartSec") {
            u.restart_sec = seconds(value);
        } else if (key == "RestartPreventExitStatus") {
            for (const std::string &s : words(value))
                u.restart_prevent.push_back(atoi(s.c_str()));
        }
    }
    for (const std::string &f : env_files) {
        const bool optional = f[0] == '-';
        const std::string name = optional ? f.substr(1) : f;
        const auto mapped = files.find(name);
        const std::string file = mapped == files.end() ? name : mapped->second;
        if (!read_environment_file(file, u.environment) && !optional)
            throw std::runtime_error(path + ": cannot read its EnvironmentFile " + file);
    }
    for (const std::string &w : words(exec)) {
        if (w.size() > 1 && w[0] == '$' && is_name(w.substr(1))) {
            for (const std::string &part : words(value_of(u.environment, w.substr(1))))
                u.argv.push_back(part);
            continue;
        }
        std::string arg;
        for (size_t i = 0; i < w.size(); i++) {
            const size_t close = w.find('}', i);
            if (w.compare(i, 2, "${") == 0 && close != std::string::npos) {
                arg += value_of(u.environment, w.substr(i + 2, close - i - 2));
                i = close;
            } else {
                arg += w[i];
            }
        }
        u.argv.push_back(arg);
    }
    if (u.argv.empty())
        throw std::runtime_error(path + ": no ExecStart=");
    return u;
}
