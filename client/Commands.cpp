// The commands of orvclient: each opens a connection, sets what it needs,
// uploads, runs the server's job and shows what comes back.
#include "Commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Arguments.h"
#include "Connection.h"
#include "Failure.h"
#include "Job.h"
#include "Messages.h"
#include "Progress.h"
#include "SizeCheck.h"
#include "StatusPage.h"
#include "Terminal.h"
#include "Upload.h"
#include "base/Product.h"

namespace {

// The bytes of one image sector: file offsets, padding and sector counts below are all derived
// from it.
constexpr int kSector = 2048;

// An unset variable and an empty one both give the empty string, so callers treat the two alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// --user goes before ORV_USER. Without either the result is nullopt, which connect() takes as no
// login and passwd as an error.
std::optional<std::string> userOf(const Arguments& arguments) {
    if (std::optional<std::string> user = arguments.value("user")) return user;
    std::string user = environment("ORV_USER");
    if (!user.empty()) return user;
    return std::nullopt;
}

// A port is a number; a service name would be looked up and fail as "no connection".
std::string portOf(const std::string& text, const char* given) {
    // Five digits at most keep std::stoi from overflowing before the range is tested: 99999 gets
    // past here and fails against 65535.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text) digits = digits && std::isdigit((unsigned char)c);
    if (!digits || std::stoi(text) < 1 || std::stoi(text) > 65535)
        throw Failure(
            std::string(given) + " needs a port number from 1 to 65535, not \"" + text + "\"",
            kUsage);
    return text;
}

// Each setting is looked for in the options first, then in the environment, then in the defaults.
// When no port is named, settings.port keeps the value it was constructed with.
Connection::Settings settingsOf(const Arguments& arguments) {
    Connection::Settings settings;
    std::string host = environment("ORV_HOST"), port = environment("ORV_PORT");
    settings.host = arguments.value("host").value_or(host.empty() ? "localhost" : host);
    if (std::optional<std::string> given = arguments.value("port"))
        settings.port = portOf(*given, "--port");
    else if (!port.empty())
        settings.port = portOf(port, "ORV_PORT");
    settings.caFile = arguments.value("cacert").value_or("");
    // --cacert and --insecure each switch TLS on by themselves, because both say how to treat a
    // certificate and mean nothing without one.
    settings.ssl = arguments.flag("ssl") || arguments.flag("insecure") || !settings.caFile.empty();
    settings.verifyCertificate = !arguments.flag("insecure");
    settings.verbose = arguments.flag("verbose");
    return settings;
}

// A connection, logged in when a user is named.
std::unique_ptr<Connection> connect(const Arguments& arguments) {
    std::optional<std::string> user = userOf(arguments);
    std::string password;
    // The password is asked for before the connection is made, so no connection stands idle while
    // it is typed.
    if (user) password = readPassword("ORV_PASSWORD", "Password for " + *user + ": ");
    auto connection = std::make_unique<Connection>(settingsOf(arguments));
    if (user) connection->login(*user, password);
    return connection;
}

// Both bounds are inclusive, and form is the usage text without the program's name. The commands
// call this first, so a wrong number of words ends them before a password is asked for or a
// connection opened.
void requireWords(const Arguments& arguments, size_t least, size_t most, const char* form) {
    size_t count = arguments.words().size();
    if (count < least || count > most)
        throw Failure(std::string("usage: orvclient ") + form, kUsage);
}

// "HINT 1 name" lines of listWriters: number and label.
std::vector<std::pair<std::string, std::string>> writerLabels(Connection& connection) {
    std::vector<std::pair<std::string, std::string>> labels;
    connection.require("listing the writers", "listWriters", [&](const Reply& reply) {
        if (!reply.is("HINT")) return;
        // The label is the whole text with the number in front, as setWriter wants it: "1 name" is
        // stored as number "1" and label "1 name". A text without a blank becomes both number and
        // label.
        labels.emplace_back(reply.text.substr(0, reply.text.find(' ')), reply.text);
    });
    return labels;
}

// Blanks at the end go, those in front stay. Works on its own copy, so the label itself can still
// be sent unchanged.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// --writer takes a writer's label, its number or its name; the server wants
// the label exactly as listWriters gives it.
std::string writerLabel(Connection& connection, const std::string& given) {
    // Labels matching by name alone are collected, since two writers may share a name; one match
    // is used, several are an error that asks for the number.
    std::vector<std::string> named;
    for (const auto& [number, label] : writerLabels(connection)) {
        // A label or number decides at once, whatever names matched before: given "2", writer
        // number 2 is chosen even if writer 1 is called "2".
        if (given == label || given == trimmed(label) || given == number) return label;
        // The name begins one character behind the number, so at position 3 in "10 name". std::min
        // covers a label that is nothing but its number, where substr would otherwise start past
        // the end and throw.
        if (given == trimmed(label.substr(std::min(label.size(), number.size() + 1))))
            named.push_back(label);
    }
    if (named.size() == 1) return named[0];
    if (named.size() > 1)
        throw Failure(
            "several writers are called \"" + given + "\": give the number (see orvclient writers)",
            kUsage);
    throw Failure("the server has no writer \"" + given + "\" (see orvclient writers)", kRefused);
}

// The options every writing job may take.
void setWritingOptions(Connection& connection, const Arguments& arguments) {
    // An option that was not given sends nothing, which leaves the server's own setting in force.
    // Commands that open a session call this after newSession.
    if (std::optional<std::string> medium = arguments.value("medium"))
        connection.require("--medium " + *medium, "setMedium " + Connection::encode(*medium));
    if (std::optional<int> speed = arguments.number("speed"))
        connection.require("--speed " + std::to_string(*speed),
                           "setSpeed " + std::to_string(*speed));
    if (std::optional<int> copies = arguments.number("copies")) {
        // command() hands the error reply back, where require() would word the failure itself;
        // that way the message can name the server's maximum. A server that does not announce
        // maxCopies is described as writing 1.
        Reply reply = connection.command("setCopies " + std::to_string(*copies));
        if (reply.kind == Reply::error) {
            std::string most = connection.feature("maxCopies").value_or("1");
            throw Failure("--copies " + std::to_string(*copies) + ": this server writes 1 to " +
                              most + " copies (the server said: \"" + reply.text + "\")",
                          kRefused);
        }
    }
    if (std::optional<std::string> writer = arguments.value("writer"))
        connection.require("--writer " + *writer,
                           "setWriter " + Connection::encode(writerLabel(connection, *writer)));
    // Some callers, such as audio and check-disc, do not list this flag among their options;
    // allowOnly() has refused it there before this point is reached.
    if (arguments.flag("verify")) {
        Reply reply = connection.command("setVerify");
        if (reply.kind == Reply::error)
            throw Failure("--verify: this server does not verify discs (the server said: \"" +
                              reply.text + "\")",
                          kRefused);
    }
}

// The options of the file system of a data disc or image.
void setImageOptions(Connection& connection, const Arguments& arguments) {
    if (std::optional<std::string> volume = arguments.value("volid")) {
        // This only warns: the ID is still sent in full. 32 characters pass silently, 33 bring the
        // message.
        if (volume->size() > 32)
            std::fprintf(stderr, "orvclient: the volume ID is cut to 32 characters\n");
        connection.require("--volid", "setVolumeID " + Connection::encode(*volume));
    }
    if (arguments.flag("joliet")) connection.require("--joliet", "setJoliet");
    // Rock Ridge keeps the names, modes and times of the upload; it is on
    // unless switched off.
    if (!arguments.flag("no-rockridge")) connection.require("--rockridge", "setRockRidge");
    if (std::optional<std::string> key = arguments.value("protect")) {
        connection.require("--protect", "setWriteProtection " + Connection::encode(*key));
        // Own media carrying the key are accepted for a further session.
        connection.require("--protect", "setAcceptKey " + Connection::encode(*key));
    }
    if (std::optional<std::string> boot = arguments.value("boot"))
        connection.require("--boot " + *boot, "setBootImage " + Connection::encode(*boot));
}

// The sum of the sizes found by the scan, before anything is sent; requireRoom() holds it against
// the server's limit.
uint64_t uploadBytes(const std::vector<LocalEntry>& entries) {
    uint64_t bytes = 0;
    for (const LocalEntry& entry : entries) bytes += entry.size;
    return bytes;
}

// Too big is found out before a byte is sent: on the medium asked for (when
// sectors are given) and against the server's limit per project.
void requireRoom(const Connection& connection, const Arguments& arguments,
                 std::optional<uint64_t> sectors, uint64_t bytes) {
    SizeCheck::Server server;
    if (std::optional<std::string> limit = connection.feature("maxMBTransferPerProject")) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(limit->c_str(), &end, 10);
        // The limit counts only if the whole text is a number. An empty value or one like "650MB"
        // leaves limitMB as SizeCheck::Server sets it.
        if (end != limit->c_str() && *end == '\0') server.limitMB = value;
    }
    server.dvdMedia = connection.feature("media").value_or("");
    // make-iso passes no sectors, because its image goes into a local file and no medium has to
    // hold it. The medium is tested before the limit, so a project that fails both is reported as
    // too big for the medium, with kLocalInput and not kRefused.
    if (sectors) {
        if (std::optional<std::string> problem =
                SizeCheck::mediumProblem(*sectors, arguments.value("medium").value_or(""), server))
            throw Failure(*problem, kLocalInput);
    }
    if (std::optional<std::string> problem = SizeCheck::limitProblem(bytes, server))
        throw Failure(*problem, kRefused);
}

// The text of a receipt as the server keeps it.
std::string fetchReceipt(Connection& connection, const std::string& id) {
    // The receipt arrives as one HINT per line and gets its line ends back here. Callers write it
    // out after this returns, so a refused request does not touch their output file.
    std::string text;
    connection.require("fetching the receipt " + id, "getReceipt " + Connection::encode(id),
                       [&](const Reply& r) {
                           if (r.is("HINT")) text += r.text + "\n";
                       });
    return text;
}

// Replaces a file that is already there. All ways to fail (opening, a short write, closing) end in
// the same Failure.
void writeLocalFile(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    bool written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose writes out what is still buffered, so a full disk may show up only here. It is called
    // after a short write too, to release the file.
    if (file && std::fclose(file) != 0) written = false;
    if (!written) throw Failure("cannot write " + path + ": " + std::strerror(errno), kLocalInput);
}

// A job followed to its end; with --receipt FILE the receipt of each copy is
// saved, the first in FILE, further ones in FILE.2, FILE.3, ...
void followWithReceipts(Connection& connection, const Arguments& arguments,
                        const std::string& line, const JobWords& words, Progress& progress) {
    // The IDs come in the order in which the server reports the copies, and that order decides the
    // file names below.
    std::vector<std::string> ids;
    followJob(connection, line, words, progress, [&](const Reply& r) {
        std::string id;
        if (r.is("HINT") && r.startsWith("receipt", &id)) ids.push_back(id);
        // The callback only notes the ID; false is also what takeSector in makeIso() returns for a
        // reply it has no use for.
        return false;
    });
    std::optional<std::string> file = arguments.value("receipt");
    if (!file) return;
    // The job has ended by now, so this failure is about the receipt and not about the writing.
    if (ids.empty()) throw Failure("the server made no receipt for this disc", kRefused);
    for (size_t i = 0; i < ids.size(); i++) {
        // With three copies and --receipt r.txt the files are r.txt, r.txt.2 and r.txt.3.
        std::string path = i == 0 ? *file : *file + "." + std::to_string(i + 1);
        writeLocalFile(path, fetchReceipt(connection, ids[i]));
        std::printf("receipt %s saved in %s\n", ids[i].c_str(), path.c_str());
    }
}

// The text is fetched whole before the output is opened, so an unknown ID leaves an existing FILE
// as it was. Without -o the receipt goes to standard output with nothing added, fit for a pipe.
int receipt(const Arguments& arguments) {
    requireWords(arguments, 1, 1, "receipt ID [-o FILE]");
    std::unique_ptr<Connection> connection = connect(arguments);
    std::string text = fetchReceipt(*connection, arguments.words()[0]);
    if (std::optional<std::string> output = arguments.value("output"))
        writeLocalFile(*output, text);
    else
        std::fwrite(text.data(), 1, text.size(), stdout);
    return kSuccess;
}

// Needs no session and no upload: the ID is all that the server is given. Of the writing options
// only the medium and the writer can be set here, as kCommands lists no others for it.
int checkDisc(const Arguments& arguments) {
    requireWords(arguments, 1, 1, "check-disc ID");
    std::unique_ptr<Connection> connection = connect(arguments);
    setWritingOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    JobWords words("checking the disc");
    words.started = "checking";
    followJob(*connection, "checkDisc " + Connection::encode(arguments.words()[0]), words, progress,
              [&](const Reply& r) {
                  if (!r.is("ORVverify")) return false;
                  // Only lines that begin with one of these results are shown. Other ORVverify
                  // lines are dropped, yet they return true as well, because they have been dealt
                  // with.
                  for (const char* result : {"OK: ", "differs: ", "missing: ", "unreadable "})
                      if (r.text.rfind(result, 0) == 0) progress.note(r.text);
                  return true;
              });
    return kSuccess;
}

// The order keeps failures cheap: the folders are scanned before connecting, and the size is
// tested before a session is opened or a byte sent. The options follow newSession and precede the
// upload, and the job comes last because it writes what the session holds.
int burn(const Arguments& arguments) {
    requireWords(arguments, 1, 1000, "burn DIR... [options]");
    std::vector<LocalEntry> entries = scanTrees(arguments.words());
    // Folders alone, however many, count as nothing to write.
    bool anyFile = false;
    for (const LocalEntry& entry : entries) anyFile = anyFile || !entry.directory;
    if (!anyFile) throw Failure("nothing to write: no file in the given folders", kLocalInput);
    std::unique_ptr<Connection> connection = connect(arguments);
    // The layout must say the same as what setImageOptions() sends later: Rock Ridge and Joliet
    // add records of their own, so a differing layout would give a wrong sector count.
    SizeCheck::Layout layout;
    layout.rockRidge = !arguments.flag("no-rockridge");
    layout.joliet = arguments.flag("joliet");
    requireRoom(*connection, arguments, SizeCheck::imageSectors(entries, layout),
                uploadBytes(entries));
    connection->require("opening a session", "newSession");
    setWritingOptions(*connection, arguments);
    setImageOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    // false sends the contents of the files; make-iso passes true and fills in the contents
    // itself.
    Uploader(*connection, progress).upload(entries, false);
    followWithReceipts(*connection, arguments,
                       arguments.flag("multi") ? "burnSession multi" : "burnSession",
                       {"writing the disc"}, progress);
    return kSuccess;
}

// Goes by the ending alone, without regard to case: "Song.MP3" gives "mp3". The name must be
// longer than the ending, so a file called just ".mp3" is refused. The result also tells the
// server the kind of the track.
std::string audioKind(const LocalEntry& file) {
    std::string name = file.name;
    for (char& c : name) c = (char)std::tolower((unsigned char)c);
    for (const char* kind : {"wav", "mp3", "ogg"}) {
        std::string ending = std::string(".") + kind;
        if (name.size() > ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            return kind;
    }
    throw Failure(file.path + " is not a track: audio tracks are .wav, .mp3 or .ogg files",
                  kLocalInput);
}

int audio(const Arguments& arguments) {
    // An audio CD holds at most 99 tracks.
    requireWords(arguments, 1, 99, "audio FILE... [options]");
    // The tracks keep the order of the command line, and a file named twice is uploaded twice. All
    // of them are checked before connecting, so a bad last file is found before the first is sent.
    std::vector<std::pair<LocalEntry, std::string>> tracks;
    for (const std::string& path : arguments.words()) {
        LocalEntry file = localFile(path);
        tracks.emplace_back(file, audioKind(file));
    }
    std::unique_ptr<Connection> connection = connect(arguments);
    if (!connection->feature("audioCDSupport"))
        throw Failure("this server does not write audio CDs", kRefused);
    for (const auto& [file, kind] : tracks) {
        // WAV needs no feature of its own beyond audioCDSupport. This loop is kept apart from the
        // upload so that one unsupported track stops the command before a session exists.
        if (kind == "mp3" && !connection->feature("mp3"))
            throw Failure("this server takes no MP3 tracks (" + file.path + ")", kRefused);
        if (kind == "ogg" && !connection->feature("ogg"))
            throw Failure("this server takes no Ogg Vorbis tracks (" + file.path + ")", kRefused);
    }
    connection->require("opening a session", "newSession");
    setWritingOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    Uploader uploader(*connection, progress);
    for (const auto& [file, kind] : tracks) uploader.uploadTrack(file, kind);
    followWithReceipts(*connection, arguments, "burnSession", {"writing the audio CD"}, progress);
    return kSuccess;
}

// Sends the file as a single "iso" track. It brings its own file system, so setImageOptions() is
// not called, and the commands' table offers none of those options here.
int image(const Arguments& arguments) {
    requireWords(arguments, 1, 1, "image FILE.iso [options]");
    LocalEntry file = localFile(arguments.words()[0]);
    // An empty file needs its own test, because 0 % 2048 is 0 as well. A file of 4096 bytes passes
    // as two sectors.
    if (file.size == 0 || file.size % kSector != 0)
        throw Failure(file.path + " is not a disc image (its size is not a multiple of 2048)",
                      kLocalInput);
    std::unique_ptr<Connection> connection = connect(arguments);
    requireRoom(*connection, arguments, file.size / kSector, file.size);
    connection->require("opening a session", "newSession");
    setWritingOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    Uploader(*connection, progress).uploadTrack(file, "iso");
    // This follows the job directly because image has no --receipt option.
    followJob(*connection, arguments.flag("multi") ? "burnSession multi" : "burnSession",
              {"writing the image"}, progress);
    return kSuccess;
}

// The image file being received; removed unless it was completed.
class ImageFile {
  public:
    // The bytes are collected in PATH.part, and a file already at PATH stays untouched until
    // complete() renames the new one over it. Remains of an earlier .part file are cut off by
    // O_TRUNC.
    explicit ImageFile(const std::string& path) : path_(path), partial_(path + ".part") {
        descriptor_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Throwing from the constructor means the destructor does not run, so a .part file that
        // could not be opened is not unlinked either.
        if (descriptor_ < 0)
            throw Failure("cannot write " + partial_ + ": " + std::strerror(errno), kLocalInput);
    }
    // Cleans up when a Failure leaves makeIso() halfway. As complete_ is set after the rename, a
    // failure inside complete() removes the .part file too.
    ~ImageFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!complete_) ::unlink(partial_.c_str());
    }
    // A copy would close the same descriptor and unlink the same file a second time.
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Writes at a given place without moving a file position, so sectors may come in any order.
    // Places that are skipped read as zeros. pwrite may take fewer bytes than offered, hence the
    // loop, which goes on with the rest.
    void write(uint64_t offset, const char* bytes, size_t count) {
        while (count > 0) {
            ssize_t n = ::pwrite(descriptor_, bytes, count, (off_t)offset);
            // A signal came before anything was written, so the same piece is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                throw Failure("cannot write " + partial_ + ": " + std::strerror(errno),
                              kLocalInput);
            bytes += n;
            offset += (uint64_t)n;
            count -= (size_t)n;
        }
    }
    // Must be the last call, as it gives up the descriptor. The order matters: the size is set,
    // the file closed, and only then does it get its final name, so PATH does not show an
    // unfinished image.
    void complete(uint64_t size) {
        // Setting the size also covers an end that was not written: the file is extended with
        // zeros up to it. The result of close counts because some write errors are first reported
        // there.
        if (ftruncate(descriptor_, (off_t)size) != 0 || ::close(descriptor_) != 0) {
            descriptor_ = -1;
            throw Failure("cannot write " + partial_ + ": " + std::strerror(errno), kLocalInput);
        }
        // Keeps the destructor from closing the number again, which could by then belong to
        // another file.
        descriptor_ = -1;
        // Both names lie in the same folder, hence in the same file system, so the rename replaces
        // an old file in one step.
        if (::rename(partial_.c_str(), path_.c_str()) != 0)
            throw Failure("cannot write " + path_ + ": " + std::strerror(errno), kLocalInput);
        complete_ = true;
    }

  private:
    std::string path_;
    std::string partial_;
    // -1 when there is nothing left for the destructor to close.
    int descriptor_ = -1;
    bool complete_ = false;
};

// A placeholder's sectors, filled here with the file it stands for.
void writePlaceholder(ImageFile& image, uint64_t offset, const LocalEntry& entry) {
    int descriptor = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        throw Failure("cannot read " + entry.path + ": " + std::strerror(errno), kLocalInput);
    std::vector<char> block(1 << 20);
    // The size from the scan is the measure, not the present end of the file: if the file has
    // grown since, only the part the server made room for is copied.
    uint64_t left = entry.size;
    while (left > 0) {
        ssize_t n =
            ::read(descriptor, block.data(), (size_t)std::min<uint64_t>(left, block.size()));
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 is the end of the file before entry.size bytes came. The image already
        // records the full size, so the command stops rather than leave a gap.
        if (n <= 0) {
            ::close(descriptor);
            throw Failure(entry.path + " became shorter while the image was made", kLocalInput);
        }
        image.write(offset, block.data(), (size_t)n);
        offset += (uint64_t)n;
        left -= (uint64_t)n;
    }
    ::close(descriptor);
    // Fills up the last sector: 5000 bytes leave a tail of 904, so 1144 zeros follow and the file
    // ends at 6144, three whole sectors. A size that is a multiple of 2048 gets none.
    uint64_t tail = entry.size % kSector;
    if (tail > 0) {
        std::vector<char> zeros((size_t)(kSector - tail), 0);
        image.write(offset, zeros.data(), zeros.size());
    }
}

// The server lays out the image, but the files are given to it as placeholders. It sends the
// sectors it makes itself as 701 and names each placeholder's place with 702, where the contents
// are copied from the local disk. So the local files must stay unchanged until the command ends.
int makeIso(const Arguments& arguments) {
    requireWords(arguments, 1, 1000, "make-iso DIR... -o FILE.iso [options]");
    std::optional<std::string> output = arguments.value("output");
    if (!output) throw Failure("usage: orvclient make-iso DIR... -o FILE.iso", kUsage);
    std::vector<LocalEntry> entries = scanTrees(arguments.words());
    std::unique_ptr<Connection> connection = connect(arguments);
    // Placeholders count with their whole size, as uploads do.
    requireRoom(*connection, arguments, std::nullopt, uploadBytes(entries));
    // Opened before the session, so an output that cannot be written is found before anything is
    // uploaded.
    ImageFile image(*output);
    connection->require("opening a session", "newSession");
    setImageOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    // Must live until the job has ended, since takeSector asks it for the entries behind the
    // placeholders.
    Uploader uploader(*connection, progress);
    uploader.upload(entries, true);
    uint64_t next = 1;  // the next sector, counted from 1 as the server does
    std::vector<char> sector(kSector);
    auto takeSector = [&](const Reply& reply) {
        // All other replies return false, which marks them as not handled here.
        if (reply.kind != Reply::numbered || (reply.code != 701 && reply.code != 702)) return false;
        if (reply.code == 701) {
            std::string number;
            // atoll gives 0 for text that is no number, so this also catches garbage. A sector 0
            // must not get through: next - 1 would wrap around to a huge offset.
            if (!reply.startsWith("sector", &number) || std::atoll(number.c_str()) < 1) {
                throw Failure("the server sent a sector in an unknown form: " + reply.line,
                              kConnection);
            }
            // A 701 names its own sector, so next is set anew and the server may jump ahead.
            // Sector 17 goes to offset 16 * 2048 = 32768.
            next = (uint64_t)std::atoll(number.c_str());
            // The 2048 raw bytes come right behind the reply line and have to be taken off the
            // connection here, or they would be read as the next replies.
            connection->readBytes(sector.data(), sector.size());
            image.write((next - 1) * kSector, sector.data(), sector.size());
            next++;
            return true;
        }
        // 702 LENGTH NAME: the sectors of a placeholder, which the server skips.
        size_t blank = reply.text.find(' ');
        // strtoull stops at the blank, so the name behind it does no harm.
        uint64_t length = std::strtoull(reply.text.c_str(), nullptr, 10);
        // Everything after the first blank is the name, further blanks included. A reply without a
        // blank has no name and is refused below.
        const LocalEntry* entry = blank == std::string::npos
                                      ? nullptr
                                      : uploader.placeholder(reply.text.substr(blank + 1));
        // The length must be the one scanned here, because both sides count the following sectors
        // from it; a difference would shift the rest of the image.
        if (!entry || entry->size != length)
            throw Failure("the server sent an unknown placeholder: " + reply.line, kConnection);
        // A 702 carries no sector number: the contents start at next, directly behind what came
        // before.
        writePlaceholder(image, (next - 1) * kSector, *entry);
        // Rounded up to whole sectors: 5000 bytes take (5000 + 2047) / 2048 = 3, an empty file
        // takes none.
        next += (length + kSector - 1) / kSector;
        return true;
    };
    JobWords words{"making the image"};
    words.usesWriter = false;
    words.done = "done: the image is complete";
    followJob(*connection, "createImage", words, progress, takeSector);
    // next stands one past the last sector, and counting starts at 1, so next - 1 is the number of
    // sectors.
    image.complete((next - 1) * kSector);
    std::printf("%s: %llu sectors\n", output->c_str(), (unsigned long long)(next - 1));
    return kSuccess;
}

// Nothing is uploaded, so there is neither a session nor a size check. The feature is asked for
// before any option is set, which gives a clear message on a server without a reading drive.
int copy(const Arguments& arguments) {
    requireWords(arguments, 0, 0, "copy [options]");
    std::unique_ptr<Connection> connection = connect(arguments);
    if (!connection->feature("copySupport"))
        throw Failure("this server does not copy discs (it needs a drive that reads them)",
                      kRefused);
    setWritingOptions(*connection, arguments);
    Progress progress(stdout, outputIsTerminal());
    followJob(*connection, "burnCopy", {"copying the disc"}, progress);
    return kSuccess;
}

int blank(const Arguments& arguments) {
    requireWords(arguments, 0, 1, "blank [fast|all] [options]");
    std::string mode = arguments.words().empty() ? "fast" : arguments.words()[0];
    // The mode goes into the command below without encode(), so these two words are the only ones
    // let through.
    if (mode != "fast" && mode != "all")
        throw Failure("blank takes fast or all, not \"" + mode + "\"", kUsage);
    std::unique_ptr<Connection> connection = connect(arguments);
    // A medium is named even if the user gave none, with CD-RW as the default. The options are
    // sent one by one here because blank takes just these two of the writing options.
    std::string medium = arguments.value("medium").value_or("CD-RW");
    connection->require("--medium " + medium, "setMedium " + Connection::encode(medium));
    if (std::optional<std::string> writer = arguments.value("writer"))
        connection->require("--writer " + *writer,
                            "setWriter " + Connection::encode(writerLabel(*connection, *writer)));
    Progress progress(stdout, outputIsTerminal());
    JobWords words{"blanking"};
    words.started = "blanking";
    // Tests the start of the name, so CD-R and CD-RW both get the explanation, while DVD media go
    // without it.
    if (medium.rfind("CD", 0) == 0) {
        // What cdrecord says of a medium that cannot be erased.
        words.explainFailure = [](const std::string& text) -> std::string {
            // Only the comparison uses lower case; the message quotes the server's text unchanged.
            // Any other text gives the empty string, that is, no explanation.
            std::string lower = text;
            for (char& c : lower) c = (char)std::tolower((unsigned char)c);
            if (lower.find("invalid field in cdb") == std::string::npos) return "";
            return "a CD-R cannot be blanked; insert a CD-RW (the server said: \"" + text + "\")";
        };
    }
    followJob(*connection, "blank " + mode, words, progress);
    return kSuccess;
}

// The server reads the medium into an image track of a session in its spool;
// the protocol has no way to send that track to the client.
int readMedium(const Arguments& arguments) {
    requireWords(arguments, 0, 0, "read [options]");
    std::unique_ptr<Connection> connection = connect(arguments);
    // Asked before newSession, so a server that cannot read media is not left with a session
    // opened for nothing.
    if (!connection->feature("importImageSupport"))
        throw Failure("this server does not read media (importImageSupport is off)", kRefused);
    connection->require("opening a session", "newSession");
    if (std::optional<std::string> medium = arguments.value("medium"))
        connection->require("--medium " + *medium, "setMedium " + Connection::encode(*medium));
    // read takes only the medium and the writer, so setWritingOptions() with its speed, copies and
    // verify is not used.
    if (std::optional<std::string> writer = arguments.value("writer"))
        connection->require("--writer " + *writer,
                            "setWriter " + Connection::encode(writerLabel(*connection, *writer)));
    Progress progress(stdout, outputIsTerminal());
    JobWords words{"reading the medium"};
    words.started = "reading";
    followJob(*connection, "readImage", words, progress);
    std::printf("the medium is kept as an image in the server's spool\n");
    return kSuccess;
}

// Joins two sources: the list of writers from the protocol, which decides what is shown, and the
// status page, which adds media and state where it can.
int writers(const Arguments& arguments) {
    requireWords(arguments, 0, 0, "writers");
    std::unique_ptr<Connection> connection = connect(arguments);
    auto labels = writerLabels(*connection);
    if (!connection->greeting().empty()) std::printf("%s\n", connection->greeting()[0].c_str());
    if (labels.empty()) {
        std::printf("no writers\n");
        return kSuccess;
    }
    // The protocol names the writers; their media and states are on the status page.
    std::map<std::string, WriterRow> rows = writerRows(settingsOf(arguments));
    // The headings are an ordinary first row, so the widths below allow for them too.
    std::vector<std::vector<std::string>> table = {{"No.", "Writer", "Media", "State"}};
    for (const auto& [number, label] : labels) {
        std::string name = trimmed(label.substr(std::min(label.size(), number.size() + 1)));
        auto row = rows.find(number);
        // A row of the status page counts only if it has the same name under the same number.
        // Otherwise media and state stay empty, so that the state of one writer is not shown for
        // another.
        if (row == rows.end() || row->second.name != name) {
            table.push_back({number, name, "", ""});
            continue;
        }
        std::string state = row->second.state;
        if (!row->second.progress.empty()) state += " " + row->second.progress;
        table.push_back({number, name, row->second.media, state});
    }
    // The number column is fixed at four places and set to the right: "7" gets three blanks in
    // front. Only the two middle columns are measured, since nothing follows the last one.
    size_t widths[3] = {4, 0, 0};
    for (const auto& line : table)
        for (size_t i = 1; i < 3; i++) widths[i] = std::max(widths[i], line[i].size());
    for (const auto& line : table) {
        // std::min keeps the unsigned subtraction from wrapping when a number is longer than four
        // characters.
        std::string text = std::string(widths[0] - std::min(widths[0], line[0].size()), ' ') +
                           line[0] + "  " + line[1];
        // If the status page gave no rows at all, the media and state columns are left out,
        // headings included.
        if (!rows.empty())
            text += std::string(widths[1] - line[1].size() + 2, ' ') + line[2] +
                    std::string(widths[2] - line[2].size() + 2, ' ') + line[3];
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::printf("%s\n", text.c_str());
    }
    if (std::optional<std::string> media = connection->feature("media"))
        std::printf("DVD media: %s\n", media->c_str());
    return kSuccess;
}

// Minutes are not turned into hours: "245" gives 4:05 and "3700" gives 61:40. Text that is no
// number gives 0:00.
std::string playingTime(const std::string& seconds) {
    long total = std::atol(seconds.c_str());
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

int list(const Arguments& arguments) {
    requireWords(arguments, 0, 1, "list [PATH]");
    std::string path = arguments.words().empty() ? "/" : arguments.words()[0];
    std::unique_ptr<Connection> connection = connect(arguments);
    // The lines are kept until the server has finished, so a listing that is refused prints no
    // part of itself.
    std::vector<std::string> lines;
    connection->require("listing " + path, "list " + Connection::encode(path), [&](const Reply& r) {
        if (!r.is("HINT")) return;
        char kind[8] = "", name[1024] = "", audioKind[8] = "", seconds[32] = "";
        unsigned long long size = 0;
        // Each width is one less than its buffer, which leaves room for the closing zero.
        // Splitting at blanks works because the name is still encoded here; it is decoded only for
        // the output.
        int fields = std::sscanf(r.text.c_str(), "%7s %llu %1023s %7s %31s", kind, &size, name,
                                 audioKind, seconds);
        // Kind, size and name are required. Five fields make an audio file, whose format and
        // playing time are shown too; with four, the extra one is ignored.
        if (fields < 3) return;
        char line[1400];
        // The strings made in the arguments live until the call is over, so their c_str() pointers
        // hold. A line too long for the buffer is cut.
        std::snprintf(
            line, sizeof line, "%s %12llu  %s%s%s", kind, size, Connection::decode(name).c_str(),
            fields == 5 ? "  " : "",
            fields == 5 ? (std::string(audioKind) + " " + playingTime(seconds)).c_str() : "");
        lines.push_back(line);
    });
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return kSuccess;
}

int stat(const Arguments& arguments) {
    requireWords(arguments, 1, 1, "stat PATH");
    const std::string& path = arguments.words()[0];
    std::unique_ptr<Connection> connection = connect(arguments);
    std::string facts;
    connection->require("stat " + path, "stat " + Connection::encode(path), [&](const Reply& r) {
        // If several HINT lines come, the last one counts.
        if (r.is("HINT")) facts = r.text;
    });
    char kind[8] = "", tree[32] = "";
    unsigned long long size = 0;
    // The word treeSizeKB must match literally for the third field to be read; without it the
    // result is 2.
    int fields = std::sscanf(facts.c_str(), "%7s %llu treeSizeKB %31s", kind, &size, tree);
    // An answer without any HINT ends here too: sscanf returns a negative number for an empty
    // text.
    if (fields < 2) throw Failure("stat: the server answered \"" + facts + "\"", kRefused);
    if (std::strcmp(kind, "d") != 0 || fields < 3) {
        std::printf("%s: file, %llu bytes\n", path.c_str(), size);
        return kSuccess;
    }
    // The file count and then KiB + 1000000000, written one behind the other.
    std::string digits = tree;
    if (digits.size() < 10) throw Failure("stat: the server answered \"" + facts + "\"", kRefused);
    // The last ten digits are the KiB part: 31000002048 splits into "3" and 1000002048, so 3 files
    // and 2048 KiB. The added 1000000000 keeps that part ten digits long, which is what makes the
    // split possible.
    unsigned long long kib = std::strtoull(digits.substr(digits.size() - 10).c_str(), nullptr, 10);
    // With exactly ten digits nothing is left for the count, and 0 files are printed.
    std::string count = digits.substr(0, digits.size() - 10);
    std::printf("%s: folder, %s files, %llu KiB\n", path.c_str(),
                count.empty() ? "0" : count.c_str(),
                kib >= 1000000000ULL ? kib - 1000000000ULL : kib);
    return kSuccess;
}

int projects(const Arguments& arguments) {
    requireWords(arguments, 0, 0, "projects");
    std::unique_ptr<Connection> connection = connect(arguments);
    std::vector<std::string> lines;
    // command() is used instead of require() because an error reply may simply mean that there are
    // no projects; that is sorted out below.
    Reply reply = connection->command("listProjects", [&](const Reply& r) {
        if (!r.is("HINT")) return;
        char name[1024] = "";
        long files = 0, tracks = 0, kib = 0;
        long long time = 0;
        // All five fields must be there; a line of another form is left out of the table.
        if (std::sscanf(r.text.c_str(), "%1023s %ld %ld %ld %lld", name, &files, &tracks, &kib,
                        &time) != 5)
            return;
        time_t when = (time_t)time;
        char date[32] = "";
        struct tm parts;
        // Shown in the local time zone of the client. If the time cannot be converted, the date
        // stays empty and the row is still printed.
        if (localtime_r(&when, &parts)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &parts);
        char line[1400];
        std::snprintf(line, sizeof line, "%-24s %6ld %6ld %10ld  %s",
                      Connection::decode(name).c_str(), files, tracks, kib, date);
        lines.push_back(line);
    });
    // An account that never saved a project has no folder for them (older
    // servers name the folder).
    if (reply.kind == Reply::error && reply.text != "no projects" &&
        reply.text.rfind("Cannot open the directory ", 0) != 0)
        throw Failure("listing the projects: " + explain(reply.text), kRefused);
    // Reached with a successful but empty list and also after the two errors let through above, so
    // both read the same to the user and count as success.
    if (lines.empty()) {
        std::printf("no projects\n");
        return kSuccess;
    }
    // The widths repeat those of the rows above, so the two formats have to be changed together.
    std::printf("%-24s %6s %6s %10s  %s\n", "Project", "Files", "Tracks", "KiB", "Saved");
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return kSuccess;
}

// Both passwords are read and compared before the connection is made, so a slip of the keyboard
// changes nothing on the server. The login with the current password has to come before
// changePassword.
int passwd(const Arguments& arguments) {
    requireWords(arguments, 0, 0, "--user NAME passwd");
    std::optional<std::string> user = userOf(arguments);
    if (!user) throw Failure("passwd needs --user NAME", kUsage);
    std::string current = readPassword("ORV_PASSWORD", "Password for " + *user + ": ");
    std::string wanted = readPassword("ORV_NEW_PASSWORD", "New password: ");
    // The repetition is asked for only when the password is typed. That the variable exists is
    // enough to skip it, even if it is empty; the next test then catches the empty password.
    if (!std::getenv("ORV_NEW_PASSWORD") &&
        readPassword("ORV_NEW_PASSWORD", "New password again: ") != wanted)
        throw Failure("the two new passwords differ; nothing was changed", kUsage);
    if (wanted.empty()) throw Failure("the new password is empty; nothing was changed", kUsage);
    auto connection = std::make_unique<Connection>(settingsOf(arguments));
    connection->login(*user, current);
    // The last argument is the form of the command to show in its place, so that --verbose does
    // not print the new password.
    connection->require("changing the password", "changePassword " + Connection::encode(wanted), {},
                        "changePassword xxxx");
    std::printf("the password of %s was changed\n", user->c_str());
    return kSuccess;
}

// Connects without connect() and so without a login, even if --user or ORV_USER is set: the
// account to log in to is only being made.
int newAccount(const Arguments& arguments) {
    requireWords(arguments, 2, 2, "new-account USER MAIL");
    const std::string& user = arguments.words()[0];
    const std::string& mail = arguments.words()[1];
    auto connection = std::make_unique<Connection>(settingsOf(arguments));
    connection->require("making the account " + user,
                        "newAccount " + Connection::encode(user) + " " + Connection::encode(mail));
    std::printf("account %s made: the server mailed its password to %s\n", user.c_str(),
                mail.c_str());
    return kSuccess;
}

// One row per command drives three things: the dispatch in runCommand(), the check of the options
// and both help texts.
struct CommandEntry {
    const char* name;
    // Returns the exit status; failures leave it as a Failure instead.
    int (*run)(const Arguments&);
    const char* form;  // the words after the command
    const char* summary;
    // Names without dashes, spelled as in Arguments.cpp, because allowOnly() compares them with
    // what the parser stored.
    std::set<std::string> options;  // beside the connection's
};

// verify is missing here although setWritingOptions() handles it, because audio does not take it;
// the commands that do add it themselves. Both sets must stand above kCommands, which is built
// from them in the order of the source.
const std::set<std::string> kWritingOptions = {"medium", "speed", "copies", "writer"};
const std::set<std::string> kImageOptions = {"volid",        "joliet",  "rockridge",
                                             "no-rockridge", "protect", "boot"};

// a is a copy, so the shared sets stay as they are. A name in both sets appears once.
std::set<std::string> joined(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The order here is the order in the help. A new option has to be entered in three places: in the
// parser's tables in Arguments.cpp, or it is unknown; here, or allowOnly() refuses it; and in
// kOptions, or the help does not mention it.
const CommandEntry kCommands[] = {
    {"burn", burn, "DIR...",
     "upload the folders (their contents become the disc's root) and write them",
     joined(joined(kWritingOptions, kImageOptions), {"verify", "multi", "receipt"})},
    {"audio", audio, "FILE...", "write an audio CD from WAV, MP3 or Ogg Vorbis tracks",
     joined(kWritingOptions, {"receipt"})},
    {"image", image, "FILE.iso", "write an ISO image",
     joined(kWritingOptions, {"verify", "multi"})},
    {"make-iso", makeIso, "DIR... -o FILE.iso",
     "make an ISO image of the folders on the server, into FILE.iso",
     joined(kImageOptions, {"output"})},
    {"copy", copy, "", "copy the disc in the server's reader", joined(kWritingOptions, {"verify"})},
    {"blank",
     blank,
     "[fast|all]",
     "blank a rewritable disc (fast is the default)",
     {"medium", "writer"}},
    {"read",
     readMedium,
     "",
     "read the medium in the server's writer into an image in its spool",
     {"medium", "writer"}},
    {"receipt",
     receipt,
     "ID",
     "the receipt of a written disc: the SHA-256 of its files, for sha256sum -c",
     {"output"}},
    {"check-disc",
     checkDisc,
     "ID",
     "read the disc in a writer and compare each file with the receipt ID",
     {"medium", "writer"}},
    {"writers", writers, "", "the server's writers: the media they take and what they do", {}},
    {"list", list, "[PATH]", "the files in PATH of the server's export folder", {}},
    {"stat", stat, "PATH", "size of a file or folder of the export folder", {}},
    {"projects", projects, "", "the projects saved for the account", {}},
    {"passwd", passwd, "", "change the password of the account (with --user)", {}},
    {"new-account",
     newAccount,
     "USER MAIL",
     "ask for an account; the server mails the password",
     {}},
};

struct OptionEntry {
    // The key into CommandEntry::options; form is only text for the help and is not parsed.
    const char* name;
    const char* form;  // with its value
    const char* meaning;
};

// Only for the help. An option that no command lists would still be printed by usageText(), with
// empty brackets behind it.
const OptionEntry kOptions[] = {
    {"medium", "--medium CD-R|CD-RW|DVD-R|DVD-RW|DVD+R|DVD+RW|\"DVD+R DL\"",
     "the medium to wait for"},
    {"speed", "--speed N", "writing speed"},
    {"copies", "--copies N", "number of media, written on several writers at once"},
    {"writer", "--writer LABEL|NUMBER", "only this writer (see orvclient writers)"},
    {"verify", "--verify", "read the disc back and compare it with what was sent"},
    {"multi", "--multi", "leave the disc open for a later session"},
    {"volid", "--volid ID", "volume ID, at most 32 characters"},
    {"joliet", "--joliet", "add Joliet names"},
    {"rockridge", "--rockridge", "Rock Ridge names, modes and times (the default)"},
    {"no-rockridge", "--no-rockridge", "without Rock Ridge"},
    {"protect", "--protect KEY", "mark the disc with the key"},
    {"boot", "--boot PATH", "the boot image, a file of the upload"},
    {"output", "-o FILE", "where the image (make-iso) or the receipt goes"},
    {"receipt", "--receipt FILE", "save the disc's receipt (the SHA-256 of its files) in FILE"},
};

// The defaults and variable names in this text are written by hand, so a change in settingsOf() or
// Connection::Settings has to be repeated here.
const char* kConnectionHelp = R"(Connection:
  --host H  --port P  (or ORV_HOST, ORV_PORT; default localhost 12411)
  --ssl  --cacert FILE (trust the certificate in FILE)  --insecure (do not check it)
  --user U  (or ORV_USER; the password is typed, or taken from ORV_PASSWORD;
             passwd takes the new one from ORV_NEW_PASSWORD)
  --verbose  show the protocol (passwords as xxxx)
  --version  the versions of orvclient and of the server
)";

// The numbers are plain text as well and have to follow the status constants that the commands
// throw and return.
const char* kExitHelp =
    R"(Exit status: 0 success; 1 the server refused or the job failed; 2 bad command line;
3 a local file or folder cannot be used (or does not fit on the medium);
4 no connection or connection lost; 130 interrupted or cancelled with Ctrl-C.
)";

// Summaries start in column 22. "  burn DIR..." has 13 characters and gets 9 blanks; make-iso with
// its words has 29, so its summary moves to the next line.
std::string commandLine(const CommandEntry& entry) {
    std::string line = std::string("  ") + entry.name + (*entry.form ? " " : "") + entry.form;
    if (line.size() < 22) return line + std::string(22 - line.size(), ' ') + entry.summary + "\n";
    return line + "\n" + std::string(22, ' ') + entry.summary + "\n";
}

// Needs the full name, no abbreviation. The pointer leads into the static table and so stays
// valid; nullptr means an unknown command.
const CommandEntry* commandNamed(const std::string& name) {
    for (const CommandEntry& entry : kCommands)
        if (name == entry.name) return &entry;
    return nullptr;
}

}  // namespace

std::string usageText() {
    std::string text =
        "usage: orvclient [--host H] [--port P] [--ssl] [--user U] COMMAND ...\n"
        "       orvclient COMMAND --help: the options of the command\n\nCommands:\n";
    for (const CommandEntry& entry : kCommands) text += commandLine(entry);
    text += "\nOptions, and the commands that take them:\n";
    for (const OptionEntry& option : kOptions) {
        // Worked out from the commands' table, so it cannot disagree with what allowOnly()
        // accepts: for --multi it becomes "burn, image".
        std::string takers;
        for (const CommandEntry& entry : kCommands)
            if (entry.options.count(option.name))
                takers += (takers.empty() ? "" : ", ") + std::string(entry.name);
        text +=
            std::string("  ") + option.form + "\n      " + option.meaning + " (" + takers + ")\n";
    }
    return text + "\n" + kConnectionHelp + "\n" + kExitHelp;
}

// nullopt for an unknown command leaves the choice of what to print to the caller. The options
// come from the same table as in usageText(), but without the list of takers and without the exit
// status.
std::optional<std::string> commandHelp(const std::string& command) {
    const CommandEntry* entry = commandNamed(command);
    if (!entry) return std::nullopt;
    std::string text = std::string("usage: orvclient ") + entry->name + (*entry->form ? " " : "") +
                       entry->form + (entry->options.empty() ? "" : " [options]") + "\n  " +
                       entry->summary + "\n";
    if (!entry->options.empty()) text += "\nOptions:\n";
    for (const OptionEntry& option : kOptions)
        if (entry->options.count(option.name))
            text += std::string("  ") + option.form + "\n      " + option.meaning + "\n";
    return text + "\n" + kConnectionHelp;
}

int showVersion(const Arguments& arguments) {
    std::printf("orvclient %s (protocol %d)\n", Product::kVersion, Connection::kProtocol);
    // Brings the client's own version out before the connection is tried, which may take a while.
    std::fflush(stdout);
    // Stands outside the try block, so a bad port still ends in a Failure, while a server that
    // cannot be reached is merely reported.
    Connection::Settings settings = settingsOf(arguments);
    std::string where = settings.host + ":" + settings.port;
    try {
        Connection connection(settings);
        // The server's version is the first line of its greeting, which comes without a login; a
        // server that sends none is shown as "?".
        std::string server = connection.greeting().empty() ? "?" : connection.greeting()[0];
        std::printf("server %s: %s\n", where.c_str(), server.c_str());
    } catch (const Failure& failure) {
        // Not reaching the server is an answer here and no error: the status stays kSuccess.
        std::printf("server %s: not reached (%s)\n", where.c_str(), failure.what());
    }
    return kSuccess;
}

int runCommand(const Arguments& arguments) {
    // An empty command line gives the empty name, which matches no entry and ends in the failure
    // below.
    const CommandEntry* entry = commandNamed(arguments.command());
    if (!entry)
        throw Failure("unknown command \"" + arguments.command() + "\" (see orvclient --help)",
                      kUsage);
    // Comes before run, so a command can rely on seeing no option outside its row, apart from the
    // global ones.
    arguments.allowOnly(entry->options);
    // Bad numbers are found before anything is uploaded.
    arguments.number("speed");
    // The results are dropped: these calls are made for the Failure they throw, and
    // setWritingOptions() reads the numbers again.
    arguments.number("copies");
    return entry->run(arguments);
}
