// Subcommands of the winsim tool. Each takes the words after its name and returns the exit code.
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

int InitCommand(const Args& args);
int ShowCommand(const Args& args);
int ServicesCommand(const Args& args);
int RegCommand(const Args& args);
int RunCommand(const Args& args);
int RebootCommand(const Args& args);
int AclCommand(const Args& args);
int TrustCommand(const Args& args);
int ProductsCommand(const Args& args);
int ShellLogCommand(const Args& args);
int EventLogCommand(const Args& args);
int UiCommand(const Args& args);
int TrayCommand(const Args& args);
int KitCommand(const Args& args);
int TasksCommand(const Args& args);
int CredCommand(const Args& args);
int ComCommand(const Args& args);
