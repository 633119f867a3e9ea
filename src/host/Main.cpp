#include <QCoreApplication>
#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::fputs("Tarnfetch: the download engine is built; the windows are not yet.\n", stdout);
    return 0;
}
