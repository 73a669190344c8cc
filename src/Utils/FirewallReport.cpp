#include "Utils/FirewallReport.h"

#include <QFile>
#include <QRegularExpression>

#include "Os/UserDatabase.h"
#include "Utils/DiagnosticsReport.h"

namespace {

// Enough for the rules of every tunnel of a few starts; older ones are in the helper's logs in the package.
constexpr qsizetype kMostRuleLines = 200;

// The helper logs each ruleset it applies ("nft -f - with: ...") and each rule it checks, makes or removes.
bool isRuleLine(const QString& line) {
    static const QRegularExpression rule(QStringLiteral("\\bnft\\b|firewall rule|NAT rule"));
    return rule.match(line).hasMatch();
}

QStringList ruleLinesOf(const QString& logFile) {
    QStringList lines;
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return lines;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (isRuleLine(line)) lines.append(line);
    }
    return lines;
}

// Oldest first, the latest kMostRuleLines.
QString helpersRuleLines(const QStringList& helperLogFiles) {
    QStringList lines;
    for (const QString& logFile : helperLogFiles) lines = ruleLinesOf(logFile) + lines;
    if (lines.size() > kMostRuleLines) lines = lines.mid(lines.size() - kMostRuleLines);
    return lines.join(QLatin1Char('\n'));
}

QString userName(uid_t user) {
    const auto name = Os::UserDatabase::nameById(user);
    return name ? QString::fromStdString(*name) : QString::number(user);
}

}  // namespace

void FirewallReport::append(const QString& filePath, uid_t user, const QStringList& helperLogFiles) {
    if (user == 0) {
        DiagnosticsReport::appendCommandReport(filePath, QStringLiteral("nft list ruleset"), QStringLiteral("nft"),
                                               {QStringLiteral("list"), QStringLiteral("ruleset")});
        return;
    }
    const QString rules = helpersRuleLines(helperLogFiles);
    DiagnosticsReport::appendTextReport(
        filePath, QStringLiteral("Firewall and NAT rules of Quillmere's helper, from its logs"),
        rules.isEmpty() ? QStringLiteral("The helper's logs record no firewall or NAT rule.") : rules);
    DiagnosticsReport::appendTextReport(
        filePath, QStringLiteral("This computer's other firewall rules"),
        QStringLiteral("Not shown: only root may read them, and this package was made by the user %1; an "
                       "administrator shows them with \"sudo nft list ruleset\".")
            .arg(userName(user)));
}
