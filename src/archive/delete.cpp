#include "archive/delete.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/new_archive.h"
#include "format/header.h"

namespace zorv {

namespace {

struct file_closer {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};

}  // namespace

void delete_members(run_context& run, archive_locator& archive) {
    run_settings& settings = run.settings;
    archive_rebuild rebuild(run, archive);
    std::unique_ptr<std::FILE, file_closer> old(rebuild.open_archive_to_rewrite());
    if (old == nullptr)
        run.reports.fatal("Cannot open archive file \"%s\"", settings.archive_name);
    if (settings.file_count == 0) {
        old.reset();
        run.reports.warning("No files given in argument, do nothing.");
        return;
    }
    rebuild.new_archive_name = settings.archive_name;
    // An archive file is read where it is: its stream stays the same.
    std::FILE* started = rebuild.start_rewrite(old.get());
    if (started != old.get()) {
        old.release();
        old.reset(started);
    }
    rebuild.check_new_archive_target();
    std::FILE* temp = settings.no_execute ? nullptr : rebuild.create_temporary_archive();

    member_selection selection(run);
    name_converter names(name_encodings_of(settings), run.reports);
    header_reader reader(header_reading_of(settings, run.out), names);
    // The members deleted, told once the deletion is sure to be made.
    std::vector<std::string> deleted;
    const bool tell = settings.no_execute || !settings.quiet;
    for (;;) {
        off_t start = ::ftello(old.get());
        member_header member;
        if (!rebuild.read_old_member_header(old.get(), &member, reader))
            break;
        if (selection.selects(member.name)) {
            rebuild.skip_member_data(old.get(), member);
            if (tell)
                deleted.push_back(is_symbolic_link(member) ? std::string(member.name) + " -> " + member.link_target
                                                           : std::string(member.name));
        } else {
            rebuild.carry_over_old_member(old.get(), temp, start, member);
        }
    }
    old.reset();

    // A name that selects nothing is a deletion not done: nothing is
    // deleted, and the archive stays as it was. (A damaged archive, whose
    // later members were never read, is refused as such below.)
    if (!rebuild.old_archive_damaged && selection.report_unmatched() != 0) {
        if (temp != nullptr)
            rebuild.discard_temporary_archive(temp);
        return;
    }
    for (const std::string& name : deleted)
        run.reports.message("delete %s", name.c_str());

    if (!settings.no_execute)
        rebuild.finish_temporary_archive(temp);
    if (settings.no_execute || rebuild.archive_length >= 2) {
        rebuild.announce_and_commit_new_archive();
        return;
    }
    rebuild.discard_temporary_archive(nullptr);
    // A name of its own was never made: nothing of that name is removed.
    if (rebuild.own_name) {
        run.reports.warning("The archive file \"%s\" was not made because it would be empty.",
                            rebuild.new_archive_name);
        return;
    }
    // The archive's removal is the commit of this run: an interrupt from here
    // on no longer takes it back. The signals stay held to the end of the run
    // (a library call restores the thread's mask as it returns).
    interrupts_held held;
    held.keep_to_the_end();
    ::unlink(rebuild.commit_target);
    run.reports.warning("The archive file \"%s\" was removed because it would be empty.", rebuild.new_archive_name);
}

}  // namespace zorv
