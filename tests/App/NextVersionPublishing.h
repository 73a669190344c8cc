#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <string>

#include "ReadFile.h"

namespace QuillmereTest {

// A lab fixture that can publish the next version of this build, as the project's package tool makes it, into the
// folder of an update feed.
template <class Lab>
class NextVersionPublishing : public Lab {
protected:
    // The next version published as a release is, into the folder of a feed: the package tool signs it with the
    // maker's lab certificate and lists it in the channel's feed. The version the feed lists, read by the tool from
    // the program.
    std::string publishNextVersion(const std::string& updates) {
        const std::string lab = QUILLMERE_UPDATE_LAB_CA_DIR;
        const auto made = this->run(this->service().networkNamespace,
                                    {"/usr/bin/python3",
                                     QUILLMERE_UPDATE_PACKAGE_TOOL,
                                     "--cert",
                                     lab + "/maker.pem",
                                     "--key",
                                     lab + "/maker.key",
                                     "--root",
                                     lab + "/root.pem",
                                     "--add",
                                     QUILLMERE_NEXT_PROGRAM_PATH,
                                     "--add",
                                     QUILLMERE_HELPER_BUILD_PATH,
                                     "--add",
                                     QUILLMERE_WIREGUARD_GO_BUILD_PATH,
                                     "--updater",
                                     QUILLMERE_NEXT_UPDATER_PATH,
                                     "--out",
                                     updates + "/Quillmere-next-full.zip",
                                     "--feed",
                                     updates + "/releases.linux-release.json"},
                                    std::chrono::minutes(5));
        EXPECT_TRUE(made.succeeded()) << made.output;
        const QJsonObject asset =
            QJsonDocument::fromJson(QByteArray::fromStdString(readTextFile(updates + "/releases.linux-release.json")))
                .object()["Assets"]
                .toArray()
                .at(0)
                .toObject();
        return asset["Version"].toString().toStdString();
    }
};

}  // namespace QuillmereTest
