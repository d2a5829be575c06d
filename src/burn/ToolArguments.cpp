/*
 * Turns job descriptions into the argument lists of cdrecord, mkisofs and growisofs; it starts no
 * program and keeps no state. Each builder adds its words in a fixed order, and for the writing
 * and image lists the configured extra arguments come first and the tracks or paths last. Every
 * element is one finished argument, so a path with spaces stays whole, while the configured texts
 * are first split into words. The small add functions hold what several cdrecord lists share.
 */
#include "burn/ToolArguments.h"

#include <string>

#include "process/ToolText.h"
#include "process/ToolWords.h"

namespace {

// A session written on the fly is padded to at least this many sectors.
constexpr int kMinimumOnTheFlySectors = 512;

String printed(const char* prefix, long long number, const char* suffix = "") {
    std::string text = prefix + std::to_string(number) + suffix;
    return String(text.data(), (int)text.size());
}

void append(Arguments& to, const Arguments& words) {
    to.insert(to.end(), words.begin(), words.end());
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
String fileName(const String& path) {
    int slash = path.lastIndexOf("/");
    return slash < 0 ? path : path.substring(slash + 1);
}

void addGracetime(Arguments& args, const CdrecordJob& job) {
    if (job.gracetime) args.push_back(printed("gracetime=", *job.gracetime));
}

void addSpeed(Arguments& args, const CdrecordJob& job) {
    // A speed of 0 or less means that none was chosen, and the drive's default is used.
    args.push_back(printed("speed=", job.speed > 0 ? job.speed : job.defaultSpeed));
}

// Burnfree, simulation, grace time, multisession, speed and verbosity, as
// every write and copy has them.
void addWriteOptions(Arguments& args, const CdrecordJob& job) {
    if (job.useBurnFree && job.burnfreeCapable) args.emplace_back("driveropts=burnfree");
    // Either condition is enough to make it a dry run: the job asks for it, or the laser is
    // switched off for the server.
    if (job.laserOff || !job.laser) args.emplace_back("-dummy");
    addGracetime(args, job);
    // Leaves the disc open, so that a later session can be added.
    if (!job.closeCD) args.emplace_back("-multi");
    addSpeed(args, job);
    args.emplace_back(CdrecordWords::verbose);
}

// Chooses between three sources: a finished image file, an image arriving on standard input, and
// the job's own track files. Track options must stand before the tracks, because cdrecord applies
// them to those that follow.
void addTracks(Arguments& args, const CdrecordJob& job) {
    if (job.dataSession) {
        if (!job.imageOnTheFly) {
            args.emplace_back("-data");
            args.push_back(job.imageFile);
            return;
        }
        // Standard input has no length that cdrecord could look up, so the size is given in
        // sectors.
        args.push_back(printed("tsize=", job.totalExtents, "s"));
        // Makes cdrecord wait for the first input before it opens the drive, which leaves the
        // drive free for the program that makes the image.
        args.emplace_back("-waiti");
        // An image of 300 sectors gets 212 more; from 512 on nothing is added.
        int padding = kMinimumOnTheFlySectors - job.totalExtents;
        if (padding > 0) args.push_back(printed("padsize=", padding, "s"));
        args.emplace_back("-data");
        args.emplace_back("-");  // standard input
        return;
    }
    // The first track decides for the whole job. Only its file name is searched, so a directory
    // with ".wav" in its name does not turn data into audio; an empty list goes the data way.
    if (!job.tracks.empty() && fileName(job.tracks[0]).indexOf(".wav") >= 0) {
        // Fills each audio track up to whole sectors, which samples of arbitrary length need.
        args.emplace_back("-pad");
        if (job.DAO) args.emplace_back("-dao");
        if (job.trackInformation) {
            args.emplace_back("-text");
            args.emplace_back("-useinfo");
        }
    } else {
        args.emplace_back("-data");
        args.emplace_back("padsize=64s");
    }
    append(args, job.tracks);
}

}  // namespace

Arguments splitArguments(const String& text) {
    Arguments words;
    for (const std::string& word : ToolText::wordsOf(text.cString()))
        words.emplace_back(word.data(), (int)word.size());
    return words;
}

// The overburn arguments take the place of the write mode, so -tao is not added beside them. DAO
// outranks TAO, and the word -dao itself is added only for WAV tracks, in addTracks().
Arguments cdrecordWriteArguments(const CdrecordJob& job) {
    Arguments args = splitArguments(job.extraArgs);
    if (job.overburn)
        append(args, splitArguments(job.overburnArgs));
    else if (!job.DAO && job.wantsTAO)
        args.emplace_back("-tao");
    addWriteOptions(args, job);
    addTracks(args, job);
    return args;
}

Arguments cdrecordCopyArguments(const CdrecordJob& job, const String& sourceDevice) {
    Arguments args = splitArguments(job.extraArgs);
    addWriteOptions(args, job);
    args.emplace_back(CdrecordWords::isosize);
    // The source device stands last, as the track, behind the option that applies to it.
    args.push_back(sourceDevice);
    return args;
}

Arguments cdrecordBlankArguments(const CdrecordJob& job, const String& mode) {
    // Prefix and mode form a single argument, so the mode is joined without a space.
    Arguments args{TMP.append(CdrecordWords::blankPrefix).append(mode)};
    addGracetime(args, job);
    addSpeed(args, job);
    args.emplace_back(CdrecordWords::verbose);
    return args;
}

Arguments mkisofsArguments(const MkisofsImage& image) {
    Arguments args = splitArguments(image.extraArgs);
    if (!image.bootImage.isEmpty()) {
        // Relative to the image root like the boot image: genisoimage refuses
        // "//boot.cat" for an image at the top.
        int slash = image.bootImage.lastIndexOf("/");
        // Puts the catalog beside the boot image: "boot/cd.img" gives "boot/boot.cat", and
        // "cd.img" gives "boot.cat".
        String catalog = slash >= 0 ? image.bootImage.substring(0, slash + 1) : String("");
        catalog.append("boot.cat");
        append(args,
               {String("-eltorito-boot"), image.bootImage, String("-eltorito-catalog"), catalog});
        // The size selects the kind of boot emulation. 1200, 1440 and 2880 KB are floppy images,
        // which mkisofs assumes without a switch; from 10485760 bytes on it is a hard disk; all
        // else, an unknown size included, boots without emulation.
        long long size = image.bootImageSize.value_or(-1);
        bool floppy = size == 1228800 || size == 1474560 || size == 2949120;
        if (size > 10485759)
            args.emplace_back("-hard-disk-boot");
        else if (!floppy)
            args.emplace_back("-no-emul-boot");
    } else if (image.isolinuxPrefix) {
        // Reached only without a boot image of the job's own. The prefix is put directly in front,
        // so a directory must bring its slash: "cd/" gives "cd/isolinux/isolinux.bin".
        const String& prefix = *image.isolinuxPrefix;
        append(args,
               {String("-b"), TMP.append(prefix).append("isolinux/isolinux.bin"), String("-c"),
                TMP.append(prefix).append("isolinux/boot.cat"), String("-no-emul-boot"),
                String("-boot-load-size"), String("4"), String("-boot-info-table")});
    }
    if (image.HFS) args.emplace_back("-hfs");
    if (image.Joliet) args.emplace_back("-joliet");
    // Uploaded files may be symbolic links to files on the server; the image must take in their
    // content and not the links.
    args.emplace_back("-follow-links");
    args.emplace_back("-full-iso9660-filenames");
    if (image.RockRidge) args.emplace_back("-rational-rock");
    // A character set in the configured extra arguments takes precedence, and the option is not
    // given twice.
    if (image.extraArgs.indexOf("-input-charset") < 0) {
        args.emplace_back("-input-charset");
        args.emplace_back(image.utf8Names ? "utf-8" : "iso8859-1");
    }
    args.emplace_back("-verbose");
    args.emplace_back("-gui");
    // Without a file name the image goes to standard output, as writing on the fly needs it.
    if (!image.imageFile.isEmpty()) append(args, {String("-o"), image.imageFile});
    append(args, {String("-volid"), image.volumeID, String("-preparer"), image.preparer,
                  String("-publisher"), image.publisher});
    if (image.multisession) {
        args.emplace_back("-C");
        // Start of the last session and next writable address as one word, such as "0,12000";
        // mkisofs needs both to place the new session.
        args.push_back(
            TMP.append(image.lastSessionStart).append(',').append(image.nextWritableAddress));
        // Names the device from which the earlier session's directory is read, so that its files
        // appear in the new one.
        if (!image.multisessionDevice.isEmpty())
            append(args, {String("-M"), image.multisessionDevice});
    }
    if (!image.defaultFiles.isEmpty()) args.push_back(image.defaultFiles);
    // The current directory is the image root, so the program must be started in the directory
    // that holds the session's files.
    args.emplace_back(".");
    return args;
}

// Mode "all" overwrites the medium with zeros. Any other mode writes a new file system made from
// an empty directory, which replaces the old content without covering the whole medium.
Arguments growisofsBlankArguments(const GrowisofsBlank& blank) {
    Arguments args{String("-Z")};
    if (blank.mode.equals("all")) {
        args.push_back(TMP.append(blank.device).append("=/dev/zero"));
    } else {
        args.push_back(blank.device);
        args.push_back(blank.emptyDirectory);
    }
    args.emplace_back("-use-the-force-luke");
    if (blank.dryRun) args.emplace_back("-dry-run");
    // Without a positive speed the choice is left to growisofs.
    if (blank.speed > 0) args.push_back(printed("-speed=", blank.speed));
    return args;
}

Arguments growisofsArguments(const GrowisofsWrite& write) {
    bool fromScratch = write.blankTOC || write.format;
    // -Z starts a new first session and -M appends to an existing one. Appending needs DVDMode 1,
    // a medium that is not blank, and neither blankTOC nor format.
    bool newSession = fromScratch || write.DVDMode != 1 || write.mediumBlank;
    Arguments args{String(newSession ? "-Z" : "-M")};
    String target(write.device);
    // In modes 0 and 2 the source is joined to the device as "device=source", which growisofs
    // writes as a ready image; in other modes the device stands alone.
    if (write.DVDMode == 0 || write.DVDMode == 2) target.append('=').append(write.source);
    args.push_back(target);
    // The suboptions belong to one argument, separated by commas. A formatted dual-layer medium
    // gets "-use-the-force-luke=notray,tty,4gms".
    String force("-use-the-force-luke=notray");
    if (fromScratch) force.append(",tty");
    if (write.mediumType.equals("DVD+R_DL")) force.append(",4gms");
    args.push_back(force);
    if (write.dryRun) args.emplace_back("-dry-run");
    if (write.overburn) args.emplace_back("-overburn");
    if (write.speed > 0) args.push_back(printed("-speed=", write.speed));
    if (write.DVDVideo) args.emplace_back("-dvd-video");
    return args;
}
