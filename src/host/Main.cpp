/*
 * Notes whether "--startup" is among the arguments, then leaves everything to App::Run.
 */
#include "host/App.h"

#include <cstring>

int main(int argc, char** argv)
{
    bool startedAtLogon = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--startup") == 0) startedAtLogon = true;
    return Tarnfetch::App::Run(argc, argv, startedAtLogon);
}
