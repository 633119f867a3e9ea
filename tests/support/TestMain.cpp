#include "support/TempHome.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // The whole run sees a private HOME and XDG folders; tests that need a
    // fresh one of their own make a TempHome.
    Tarnfetch::Testing::TempHome processHome;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
