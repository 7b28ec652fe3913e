// The argument string the updater gives its restarter after installing its own update.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/install_updates.h"

namespace revanto {
namespace {

TEST(RestartArguments, JoinsItsPiecesWithTheirBlanksForEveryOptionCombination) {
    struct Case {
        bool internetOff;
        bool force;
        std::string folder;
        std::string runKey;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, false, "A91C", "RK-1", "wait=true   folder=A91C  runkey=RK-1  "},
        {true, false, "A91C", "RK-1", "wait=true internet=off  folder=A91C  runkey=RK-1  "},
        {false, true, "A91C", "RK-1", "wait=true  force=true folder=A91C  runkey=RK-1  "},
        {true, true, "A91C", "RK-1", "wait=true internet=off force=true folder=A91C  runkey=RK-1  "},
        {false, false, "", "", "wait=true   folder=  runkey=  "},
        // What the values hold is passed on as it stands.
        {false, false, "a b=c", "k y", "wait=true   folder=a b=c  runkey=k y  "},
    };
    for (const Case& c : cases) {
        TRunOptions options;
        options.InternetOff = c.internetOff;
        options.Force = c.force;
        options.Folder = c.folder;
        // Neither of these options can reach a restart; they are never passed on.
        options.WaitApp = true;
        options.DbUpdate = false;
        EXPECT_EQ(RestartArguments(options, c.runKey), c.expected) << c.internetOff << c.force;
    }
}

}  // namespace
}  // namespace revanto
