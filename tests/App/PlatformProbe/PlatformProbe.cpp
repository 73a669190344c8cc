// A Qt platform plugin of a user's: Qt loads it for "-platformpluginpath FOLDER -platform quillmereprobe", and the
// moment it is loaded it leaves a mark beside itself, loaded-as-UID, naming the user it runs as.
#include <dlfcn.h>
#include <unistd.h>

#include <QObject>
#include <fstream>
#include <string>

namespace {

__attribute__((constructor)) void markLoaded() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&markLoaded), &self) == 0 || self.dli_fname == nullptr) return;
    const std::string path(self.dli_fname);
    std::ofstream(path.substr(0, path.find_last_of('/')) + "/loaded-as-" + std::to_string(::geteuid()));
}

}  // namespace

class PlatformProbe : public QObject {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformIntegrationFactoryInterface.5.3" FILE "PlatformProbe.json")
};

#include "PlatformProbe.moc"
