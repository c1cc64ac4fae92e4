// A platform program of the device wrapped for a devtest: each start is
// recorded with the directory it started in and its argument vector, and a
// start whose arguments hold a chosen text can be made to fail with a chosen
// exit status. The real program comes back when the trace ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/boot/boot_lock_devutil.h"

namespace boottest {

class ToolTrace {
  public:
    explicit ToolTrace(const std::string& tool)
        : tool_(tool),
          aside_(tool + ".traced"),
          log_("/tmp/tooltrace" + Flat(tool) + ".log"),
          fail_("/tmp/tooltrace" + Flat(tool) + ".fail") {
        ok_ = rename(tool_.c_str(), aside_.c_str()) == 0;
        // dash runs the wrapper: the traced program may be the shell itself.
        WriteFile(tool_,
                  "#!/bin/dash\n"
                  "{ printf '%s' \"$(pwd)\"; for a in \"$0\" \"$@\"; do printf '\\t%s' "
                  "\"$a\"; done; printf '\\n'; } >> " +
                      log_ +
                      "\n"
                      "if [ -s " +
                      fail_ +
                      " ]; then\n"
                      "  { read -r text; read -r status; read -r once; } < " +
                      fail_ +
                      "\n"
                      "  case \"$*\" in *\"$text\"*)\n"
                      "    [ -z \"$once\" ] || : > " +
                      fail_ +
                      "\n"
                      "    exit \"$status\";;\n"
                      "  esac\n"
                      "fi\n"
                      "exec " +
                      aside_ + " \"$@\"\n");
        ok_ = ok_ && chmod(tool_.c_str(), 0755) == 0;
    }
    ~ToolTrace() {
        (void)unlink(tool_.c_str());
        (void)rename(aside_.c_str(), tool_.c_str());
        (void)unlink(log_.c_str());
        (void)unlink(fail_.c_str());
    }
    ToolTrace(const ToolTrace&) = delete;
    ToolTrace& operator=(const ToolTrace&) = delete;

    bool ok() const { return ok_; }
    // Starts whose arguments hold text exit with status (null: none); with
    // once, only the first of them.
    void Fail(const char* text, int status, bool once = false) {
        if (text != nullptr) {
            WriteFile(fail_, std::string(text) + "\n" + std::to_string(status) + "\n" +
                                 (once ? "once\n" : ""));
        }
    }
    // "<directory>\t<program>\t<argument>..." of each start since the last call.
    std::vector<std::string> Take() {
        std::vector<std::string> lines;
        std::string text = access(log_.c_str(), F_OK) == 0 ? ReadFile(log_) : "";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        (void)unlink(log_.c_str());
        (void)unlink(fail_.c_str());
        return lines;
    }

  private:
    static std::string Flat(std::string path) {
        for (char& c : path) {
            c = c == '/' ? '-' : c;
        }
        return path;
    }

    std::string tool_;
    std::string aside_;
    std::string log_;
    std::string fail_;
    bool ok_ = false;
};

}  // namespace boottest
