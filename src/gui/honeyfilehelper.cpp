/*
 * Puts decoy files into the sync folders and raises an alarm when one goes missing or changes.
 * Records built from the decoy types and the chosen language say what each file is called and
 * contains; placing, checking and removing all compare the disk with them. monitorFromSetting()
 * starts the chain: it asks the server, and slotSettingArrived() places the decoys and then
 * switches the monitor. doThread() makes one check, working from the current folder list and a
 * stored mark per folder alias that says whether the decoys were placed.
 */
#include "honeyfilehelper.h"
#include "configfile.h"
#include "honeyfilemonitor.h"
#include "translationsetup.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSslConfiguration>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <memory>

// Resources of a static library are registered by hand.
static void initDecoyResources()
{
    // Q_INIT_RESOURCE does not work inside a namespace, so this function stands outside Brelo.
    Q_INIT_RESOURCE(decoys);
}

namespace Brelo {

Q_LOGGING_CATEGORY(lcHoneyFile, "pellarin.gui.honeyfile", QtInfoMsg)

int HoneyFileHelper::s_settingsTimeoutMs = 30000;
// While this is empty, catalogues come from programTranslationDirectory().
QString HoneyFileHelper::s_catalogueDirectory;

namespace {
    const char honeyGroupC[] = "HoneyFilesSettings";
    const char agentStatusPathC[] = "/index.php/apps/tq_api/system/agent/default-agent-status";
    const char notifyPathC[] = "/index.php/apps/tq_api/system/ransomware/notify";

    // The language code is appended to key to form the translation key: "docx_" and "en" give
    // "docx_en". The fallback serves only when that English key has no translation.
    struct DecoyType {
        const char *key;
        const char *extension;
        const char *source;
        const char *englishFallback;
    };
    const DecoyType decoyTypes[] = {
        { "docx_", ".docx", "ransomware_warning.dll", "000_system_file_do_not_remove" },
        { "pdf_", ".pdf", "ransomware_warning.bin", "~~_system_file_do_not_remove" },
        { "jpg_", ".jpg", "ransomware_warning.sys", "zzz_system_file_do_not_remove" },
    };

    // The program's catalogue of one language, whatever language the window texts use: decoy names
    // must not depend on which catalogue happens to be installed.
    const QTranslator *catalogue(const QString &language)
    {
        // Kept until the program ends. A catalogue that fails to load is stored as null, so it is
        // not looked for again, and the directory is part of the key so that a changed directory
        // does not get the old catalogue.
        static QHash<QString, QTranslator *> s_catalogues;
        const QString directory = HoneyFileHelper::s_catalogueDirectory.isEmpty()
            ? programTranslationDirectory()
            : HoneyFileHelper::s_catalogueDirectory;
        const QString key = directory + QLatin1Char('|') + language;
        auto it = s_catalogues.constFind(key);
        if (it != s_catalogues.constEnd())
            return it.value();
        auto *translator = new QTranslator;
        if (!translator->load(QLatin1String("client_") + language, directory)) {
            delete translator;
            translator = nullptr;
        }
        s_catalogues.insert(key, translator);
        return translator;
    }

    QString translatedKey(const DecoyType &type, const QString &language)
    {
        const QByteArray key = QByteArray(type.key) + language.toUtf8();
        if (const QTranslator *own = catalogue(language)) {
            const QString text = own->translate("Brelo::HoneyFileHelper", key.constData());
            if (!text.isEmpty())
                return text;
        }
        // Asks the installed translators last. If they do not know the key either, Qt returns the
        // key itself, which baseName() relies on.
        return QCoreApplication::translate("Brelo::HoneyFileHelper", key.constData());
    }

    // The base name a decoy of this type gets in that language.
    QString baseName(const DecoyType &type, const QString &language)
    {
        const QString name = translatedKey(type, language);
        // An untranslated "docx_en" comes back unchanged and is replaced by the fallback name. In
        // other languages an untranslated key, such as "pdf_de", is itself used as the name.
        if (name == QLatin1String(type.key) + QLatin1String("en"))
            return QLatin1String(type.englishFallback);
        return name;
    }

    // Empty when the file cannot be opened or read. inspect() takes an empty hash in a record as a
    // mismatch, so a decoy whose source was unreadable does not count as intact.
    QByteArray sha256Of(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray();
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!hash.addData(&file))
            return QByteArray();
        return hash.result();
    }

    // Folder entries are maps with "localPath" and "alias"; a missing key gives an empty string,
    // which the callers test for.
    QString entryText(const QVariant &entry, const char *key)
    {
        return entry.toMap().value(QLatin1String(key)).toString();
    }

    // One boolean per folder alias, all in a settings group of their own, so childKeys() lists
    // nothing but aliases.
    std::unique_ptr<QSettings> marks()
    {
        return ConfigFile::settingsWithGroup(QLatin1String(honeyGroupC));
    }
}

HoneyFileHelper *HoneyFileHelper::instance()
{
    static QMutex creation;
    static HoneyFileHelper *s_instance = nullptr;
    if (!s_instance) {
        QMutexLocker locker(&creation);
        if (!s_instance)
            s_instance = new HoneyFileHelper;
    }
    return s_instance;
}

HoneyFileHelper::HoneyFileHelper()
{
    // Has to come before buildRecords(), which reads size and hash of the sources and may find
    // them only in the built-in resources.
    initDecoyResources();
    _monitor = new HoneyFileMonitor(this);
    _monitor->setInterval(_pollInterval);
    buildIgnoreList();
    buildRecords(_language);
    resetMarksOnNewProgram();
}

HoneyFileHelper::~HoneyFileHelper() = default;

// A new language removes the intact decoys and their marks from all current folders. They are not
// put back here: replaceHoneyFiles() or the next doThread() run does that. The early return spares
// this work when the code is unchanged.
void HoneyFileHelper::setHoneyFileLanguage(const QString &code)
{
    if (code == _language)
        return;
    _language = code;
    buildRecords(code);
}

void HoneyFileHelper::buildRecords(const QString &language)
{
    // The old names go first: a decoy that keeps its old name would be a stray file.
    removeAllHoneyFiles();
    _records.clear();
    // The first pass makes the visible decoys, the second the hidden ones. For the English
    // fallback of the first type these are "000_system_file_do_not_remove.docx" and
    // ".000_system_file_do_not_removeh.docx". Checks follow the same order, so a damaged visible
    // decoy is reported before a hidden one.
    for (int pass = 0; pass < 2; ++pass) {
        for (const DecoyType &type : decoyTypes) {
            honeyfileinfo record;
            record.sourceName = QLatin1String(type.source);
            const QString base = baseName(type, language);
            record.hidden = pass == 1;
            record.fileName = record.hidden ? QLatin1Char('.') + base + QLatin1Char('h') + QLatin1String(type.extension)
                                            : base + QLatin1String(type.extension);
            const QString source = getHoneyFilesSource(record.sourceName);
            // No file has the size -1, so without a source nothing on disk can pass as intact.
            record.expectedSize = QFileInfo(source).exists() ? QFileInfo(source).size() : -1;
            record.sha256 = sha256Of(source);
            if (record.sha256.isEmpty())
                qCWarning(lcHoneyFile) << "Decoy source missing:" << source;
            _records.append(record);
        }
    }
}

// Covers all supported languages and not just the current one, so decoys that were placed under
// another language's names are on the list too.
void HoneyFileHelper::buildIgnoreList()
{
    _ignoreList.clear();
    QStringList more;
    for (const QString &language : ConfigFile::supportLanguage()) {
        for (const DecoyType &type : decoyTypes) {
            const QString extension = QLatin1String(type.extension);
            const QString name = translatedKey(type, language);
            _ignoreList << name + extension << name + QLatin1Char('h') + extension
                        << QLatin1Char('.') + name + extension;
            // The names the decoys really get: hidden ones, and the English fallback.
            QStringList bases { name };
            // Differs from name only where the English fallback steps in.
            const QString placed = baseName(type, language);
            if (placed != name)
                bases << placed;
            for (const QString &base : bases) {
                more << base + extension << base + QLatin1Char('h') + extension << QLatin1Char('.') + base + extension
                     << QLatin1Char('.') + base + QLatin1Char('h') + extension;
            }
        }
    }
    // Appended after the loops and only if not yet listed, so the entries made first keep their
    // order at the head of the list.
    for (const QString &name : qAsConst(more)) {
        if (!_ignoreList.contains(name))
            _ignoreList.append(name);
    }
}

bool HoneyFileHelper::writeIgnoreListFile(const QString &path) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qCWarning(lcHoneyFile) << "Cannot write the decoy exclude list" << path << file.errorString();
        return false;
    }
    // One name per line in UTF-8, each led by "]". The file was truncated on opening, so names
    // from an earlier list do not stay behind.
    for (const QString &name : _ignoreList)
        file.write(QByteArray("]") + name.toUtf8() + '\n');
    return file.error() == QFile::NoError;
}

void HoneyFileHelper::resetMarksOnNewProgram()
{
    // A new program version starts from "not placed". The modification time changes when the
    // program is replaced; its access time changes on every start and would reset every time.
    if (!QCoreApplication::instance())
        return;
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const int stamp = int(program.lastModified().toSecsSinceEpoch());
    ConfigFile cfg;
    if (cfg.apLastReadTime() == stamp)
        return;
    auto settings = marks();
    // The marks are set to false, not removed. Decoys still on disk do no harm: the next placement
    // finds them intact and just sets the mark again.
    for (const QString &key : settings->childKeys())
        settings->setValue(key, false);
    settings->sync();
    // Stored after the marks are written. If the program stops in between, the next start sees the
    // old stamp and resets once more.
    cfg.setApLastReadTime(stamp);
}

// Negative values are ignored and the old interval stays; zero is passed on.
void HoneyFileHelper::setPollingInterval(int ms)
{
    if (ms < 0)
        return;
    _pollInterval = ms;
    _monitor->setInterval(ms);
}

void HoneyFileHelper::setAccount(const QString &user, const QString &password)
{
    _user = user;
    _password = password;
}

void HoneyFileHelper::setUrl(const QString &url)
{
    _baseUrl = url;
    // The request paths begin with a slash, so a base ending in "/cloud/" is cut to "/cloud" to
    // avoid a double one.
    if (_baseUrl.endsWith(QLatin1Char('/')))
        _baseUrl.chop(1);
}

void HoneyFileHelper::setApprovedCertificates(const QList<QSslCertificate> &certificates)
{
    _approvedCertificates = certificates;
}

// The built-in path is returned without a check that it exists; buildRecords() logs a source it
// cannot read.
QString HoneyFileHelper::getHoneyFilesSource(const QString &sourceName) const
{
    // A packaged program may carry the sources in its resource folder; the built-in copies
    // serve otherwise.
    if (QCoreApplication::instance()) {
        const QString packaged = QDir(QCoreApplication::applicationDirPath())
                                     .absoluteFilePath(QStringLiteral("../Resources/") + sourceName);
        if (QFileInfo::exists(packaged))
            return QDir::cleanPath(packaged);
    }
    return QStringLiteral(":/decoys/") + sourceName;
}

// Reads the stored mark only and does not look at the disk. An empty alias counts as not placed,
// and setPlaced() ignores it.
bool HoneyFileHelper::isPlaced(const QString &alias) const
{
    if (alias.isEmpty())
        return false;
    return marks()->value(alias, false).toBool();
}

void HoneyFileHelper::setPlaced(const QString &alias, bool placed)
{
    if (alias.isEmpty())
        return;
    auto settings = marks();
    settings->setValue(alias, placed);
    settings->sync();
}

// Cuts a single separator of either kind, so "/data/sync/" becomes "/data/sync" and a file name
// can be added after one slash.
QString HoneyFileHelper::trimmedFolder(const QString &folderPath)
{
    QString path = folderPath;
    if (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    return path;
}

HoneyFileHelper::DecoyState HoneyFileHelper::inspect(const QString &path, const honeyfileinfo &record) const
{
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. The extra test makes such a link
    // count as changed, not missing, so no decoy is placed there.
    if (!info.exists() && !info.isSymLink())
        return DecoyState::Missing;
    // A same-sized replacement is still a replacement: the content must be ours.
    if (!info.isFile() || info.isSymLink() || info.size() != record.expectedSize || record.sha256.isEmpty()
        || sha256Of(path) != record.sha256)
        return DecoyState::Changed;
    return DecoyState::Intact;
}

bool HoneyFileHelper::placeDecoy(const QString &target, const honeyfileinfo &record) const
{
    // QFile::copy() does not overwrite, so a file that turned up since inspect() looked is kept
    // and the placement fails.
    if (!QFile::copy(getHoneyFilesSource(record.sourceName), target)) {
        qCInfo(lcHoneyFile) << "Cannot place decoy" << target;
        return false;
    }
    // Built-in sources are read-only; the copy should not be harder to delete than any file.
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return true;
}

// Decoys already intact count as success, so a repeated call writes only what is missing. When all
// records are tried, a failed write outranks a foreign file: Foreign followed by WriteFailed gives
// WriteFailed, and so does the reverse order. doThread() needs this to pick out folders that
// cannot be written to.
HoneyFileHelper::PlaceResult HoneyFileHelper::placeAll(const QString &folderPath, bool stopAtFirstFailure) const
{
    const QString folder = trimmedFolder(folderPath);
    PlaceResult result = PlaceResult::Ok;
    for (const honeyfileinfo &record : qAsConst(_records)) {
        const QString target = folder + QLatin1Char('/') + record.fileName;
        PlaceResult outcome = PlaceResult::Ok;
        switch (inspect(target, record)) {
        case DecoyState::Intact:
            break;
        case DecoyState::Changed:
            qCInfo(lcHoneyFile) << "Not a decoy of ours, left alone:" << target;
            outcome = PlaceResult::Foreign;
            break;
        case DecoyState::Missing:
            if (!placeDecoy(target, record))
                outcome = PlaceResult::WriteFailed;
            break;
        }
        if (outcome == PlaceResult::Ok)
            continue;
        if (stopAtFirstFailure)
            return outcome;
        if (result != PlaceResult::WriteFailed)
            result = outcome;
    }
    return result;
}

// Stops at the first decoy that cannot be placed; those placed before it stay. An empty path is
// refused, as the targets would otherwise lie in the root directory.
bool HoneyFileHelper::copyHoneyFiles(const QString &folderPath)
{
    return !folderPath.isEmpty() && placeAll(folderPath, true) == PlaceResult::Ok;
}

// Goes on after a failure, so as many decoys as possible are put in place, but still answers true
// only if all are there.
bool HoneyFileHelper::copyHoneyFilesForce(const QString &folderPath)
{
    return !folderPath.isEmpty() && placeAll(folderPath, false) == PlaceResult::Ok;
}

bool HoneyFileHelper::removeHoneyFiles(const QString &folderPath)
{
    if (folderPath.isEmpty())
        return false;
    const QString folder = trimmedFolder(folderPath);
    for (const honeyfileinfo &record : qAsConst(_records)) {
        const QString target = folder + QLatin1Char('/') + record.fileName;
        // Only a file with our exact content is deleted. One that the user or another program
        // altered stays, and the answer is still true.
        if (inspect(target, record) == DecoyState::Intact)
            QFile::remove(target);
    }
    return true;
}

// Works with the names in _records, so it has to run before these are cleared for another
// language.
void HoneyFileHelper::removeAllHoneyFiles()
{
    for (const QVariant &entry : qAsConst(_currentFolders)) {
        const QString path = entryText(entry, "localPath");
        if (path.isEmpty())
            continue;
        removeHoneyFiles(path);
        setPlaced(entryText(entry, "alias"), false);
    }
}

// The mark is set only when the whole set is in place; after a failure it stays as it was.
void HoneyFileHelper::replaceHoneyFiles()
{
    for (const QVariant &entry : qAsConst(_currentFolders)) {
        const QString path = entryText(entry, "localPath");
        if (!path.isEmpty() && copyHoneyFilesForce(path))
            setPlaced(entryText(entry, "alias"), true);
    }
}

// Compares the lists by local path. With A and B before and B and C now, B is left alone, C gets
// decoys and A loses them. Without force, nothing happens while monitoring is off.
bool HoneyFileHelper::updateSyncFolderList(const QList<QVariant> &folders, bool force)
{
    if (!force && !_monitoring)
        return false;
    QString failurePath;
    QString failureAlias;
    int failures = 0;
    QList<QVariant> leaving = _currentFolders;
    for (const QVariant &entry : folders) {
        const QString path = entryText(entry, "localPath");
        const QString alias = entryText(entry, "alias");
        auto known = std::find_if(leaving.begin(), leaving.end(),
            [&path](const QVariant &old) { return entryText(old, "localPath") == path; });
        if (known != leaving.end()) {
            // What is still in this list after the loop is no longer synced.
            leaving.erase(known);
            continue;
        }
        if (path.isEmpty() || isPlaced(alias))
            continue;
        if (copyHoneyFiles(path)) {
            setPlaced(alias, true);
            continue;
        }
        // Failures are gathered into one signal with the first path, the first alias and the
        // count. The folder still enters the current list without a mark, so doThread() tries it
        // again.
        ++failures;
        if (failurePath.isEmpty())
            failurePath = path;
        if (failureAlias.isEmpty())
            failureAlias = alias;
    }
    if (failures > 0)
        emit userFolderError(failurePath, failureAlias, failures);
    for (const QVariant &gone : qAsConst(leaving)) {
        removeHoneyFiles(entryText(gone, "localPath"));
        // If an alias has moved to a new path, its mark is cleared here as well, and the next
        // check makes sure of the decoys at the new path.
        setPlaced(entryText(gone, "alias"), false);
    }
    _currentFolders = folders;
    return true;
}

void HoneyFileHelper::setMoitorEnabled(bool enabled)
{
    if (enabled)
        _monitor->start();
    else
        _monitor->stop();
    const bool wasOn = _monitoring;
    _monitoring = enabled;
    // Sent only on the change from off to on, while honeyNotify below goes out on each call, even
    // if the state stays the same.
    if (enabled && !wasOn)
        emit ransomMonitor(true);
    emit honeyNotify(
        QStringLiteral("settings"), enabled ? QStringLiteral("true") : QStringLiteral("false"), QString(), QString());
}

// The monitor stays off until the server answers. If send() refuses the request, for instance
// without credentials, no answer comes and it remains off.
void HoneyFileHelper::monitorFromSetting(const QList<QVariant> &folders)
{
    _pendingFolders = folders;
    setMoitorEnabled(false);
    actionSettings();
}

// Makes one check in two passes: the first looks for a damaged decoy and stops at the first one
// found, the second repairs all folders before the alarm goes out.
void HoneyFileHelper::doThread()
{
    QString message;
    QString alias;
    QString fileName;
    bool damaged = false;
    {
        // Held for the search only and released before the signals below, whose receivers may call
        // back into this object.
        QMutexLocker locker(&_checkLock);
        for (const QVariant &entry : qAsConst(_currentFolders)) {
            const QString path = trimmedFolder(entryText(entry, "localPath"));
            alias = entryText(entry, "alias");
            if (path.isEmpty() || alias.isEmpty())
                continue;
            if (!isPlaced(alias)) {
                // Placed now or tried again next time; a folder without its decoys is not inspected.
                if (!copyHoneyFiles(path))
                    continue;
                setPlaced(alias, true);
            }
            // A marked folder that is absent, such as one on an unmounted drive, is skipped;
            // otherwise all its decoys would look deleted.
            if (!QFileInfo(path).isDir())
                continue;
            for (const honeyfileinfo &record : qAsConst(_records)) {
                const DecoyState state = inspect(path + QLatin1Char('/') + record.fileName, record);
                if (state == DecoyState::Intact)
                    continue;
                message = state == DecoyState::Missing ? tr("Honey file miss") : tr("Honey file error");
                fileName = record.fileName;
                damaged = true;
                break;
            }
            // Leaves alias and fileName on the damaged decoy for the report.
            if (damaged)
                break;
        }
    }
    if (!damaged)
        return;

    qCWarning(lcHoneyFile) << "Decoy damaged in" << alias << ":" << fileName << message;
    // Every folder gets its missing decoys back. An altered decoy is not ours any more: it stays
    // for the user to look at, and its folder loses its mark, so the next checks try to place the
    // decoys again and stay silent until that works: one damage raises one alarm. A folder that
    // cannot be written to raises the permission alert.
    for (const QVariant &entry : qAsConst(_currentFolders)) {
        const QString path = entryText(entry, "localPath");
        const QString entryAlias = entryText(entry, "alias");
        if (path.isEmpty())
            continue;
        const PlaceResult result = placeAll(path, false);
        if (result == PlaceResult::Ok)
            continue;
        // The mark is read before it is cleared below, so a folder that stays unwritable raises
        // this alert once and not on each alarm.
        if (result == PlaceResult::WriteFailed && isPlaced(entryAlias))
            emit userFolderError(path, entryAlias, 1);
        setPlaced(entryAlias, false);
    }
    actionNotify(QStringLiteral("warning"), QStringLiteral("Honey files error !"));
    emit honeyNotify(QStringLiteral("notify"), message, alias, fileName);
}

// Returns null when nothing was sent, so callers check before connecting. The slot that receives
// the finished signal has to release the reply.
QNetworkReply *HoneyFileHelper::send(const QByteArray &verb, const QString &path, const QByteArray &body)
{
    if (_user.isEmpty() || _password.isEmpty())
        return nullptr;
    const QUrl url(_baseUrl + path);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) {
        qCWarning(lcHoneyFile) << "Not sending the credentials to" << url.toDisplayString(QUrl::RemoveUserInfo);
        return nullptr;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("text/xml; charset=utf-8"));
    request.setRawHeader("Authorization", "Basic " + (_user + QLatin1Char(':') + _password).toUtf8().toBase64());
    // The credentials stay with the account's server: a redirect is not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // In milliseconds. A request that times out finishes with an error, which slotSettingArrived()
    // answers by switching the monitor off.
    request.setTransferTimeout(s_settingsTimeoutMs);
    if (scheme == QLatin1String("https") && !_approvedCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities, not put in their place, so certificates issued by
        // those are still accepted.
        ssl.setCaCertificates(ssl.caCertificates() + _approvedCertificates);
        request.setSslConfiguration(ssl);
    }
    return _nam.sendCustomRequest(request, verb, body);
}

void HoneyFileHelper::actionSettings()
{
    if (QNetworkReply *reply = send("GET", QLatin1String(agentStatusPathC), QByteArray()))
        connect(reply, &QNetworkReply::finished, this, &HoneyFileHelper::slotSettingArrived);
}

void HoneyFileHelper::actionNotify(const QString &type, const QString &message)
{
    // Quoted through the JSON writer, so any text stays one valid string.
    auto quoted = [](const QString &text) {
        // A JSON document cannot hold a bare string at its top level here, so the text is wrapped
        // in an array and the brackets are cut off: ["a"] has five characters, and the middle
        // three are "a" with its quotes.
        QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    const QByteArray body = "{\"type\": " + quoted(type) + ", \"msg\":" + quoted(message) + "}";
    if (QNetworkReply *reply = send("PUT", QLatin1String(notifyPathC), body))
        connect(reply, &QNetworkReply::finished, this, &HoneyFileHelper::slotNotifyArrived);
}

// Finds its reply through sender(), so it works only when called by the signal. A network error, a
// refused result and a plain "off" all end with the monitor disabled.
void HoneyFileHelper::slotSettingArrived()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qCDebug(lcHoneyFile) << "Failed to reach version check url: " << reply->errorString();
        emit honeyNotify(
            QStringLiteral("settings"), QStringLiteral("error") + reply->errorString(), QString(), QString());
        setMoitorEnabled(false);
        return;
    }
    const QByteArray body = reply->readAll();
    qCDebug(lcHoneyFile) << "Agent status:" << QString::fromUtf8(body);
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    // A body that is not a JSON object gives an empty root, so it is handled like a refusal. The
    // text "true" in place of the boolean also reads as false.
    if (root.value(QLatin1String("result")).toBool(false) != true) {
        emit honeyNotify(QStringLiteral("settings"), QStringLiteral("error"), QString(), QString());
        setMoitorEnabled(false);
        return;
    }
    const QJsonObject data = root.value(QLatin1String("data")).toObject();
    const bool detection = data.value(QLatin1String("default_ransomware_detection")).toBool(false);
    ConfigFile cfg;
    if (detection) {
        // Forced, because monitorFromSetting() has switched monitoring off and the list would
        // otherwise be ignored.
        updateSyncFolderList(_pendingFolders, true);
        _pendingFolders = _currentFolders;
        const QJsonValue delay = data.value(QLatin1String("default_upload_control_time"));
        // Only a whole number is taken over: 20 gives 20, while 7.5, the text "20" or a missing
        // value gives 15.
        cfg.setDelaySyncInterval(delay.isDouble() ? delay.toInt(15) : 15);
    } else {
        cfg.setDelaySyncInterval(0);
    }
    // Comes last, so the decoys have been placed where possible before the monitor starts.
    setMoitorEnabled(detection);
}

// The answer is only logged; a failed notice is not sent again.
void HoneyFileHelper::slotNotifyArrived()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        qCDebug(lcHoneyFile) << "Failed to reach version check url: " << reply->errorString();
    else
        qCDebug(lcHoneyFile) << "Ransomware notice answered:" << QString::fromUtf8(reply->readAll());
}

} // namespace Brelo
