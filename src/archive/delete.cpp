#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/commands.h"
#include "archive/new_archive.h"
#include "cli/diagnostics.h"
#include "format/header.h"

namespace zorv {

void delete_command() {
    rebuild.newest_member_time = 0;
    std::FILE* old = open_archive_to_rewrite();
    if (old == nullptr)
        report_fatal("Cannot open archive file \"%s\"", settings.archive_name);
    if (settings.file_count == 0) {
        std::fclose(old);
        report_warning("No files given in argument, do nothing.");
        return;
    }
    rebuild.new_archive_name = settings.archive_name;
    old = start_rewrite(old);
    check_new_archive_target();
    std::FILE* temp = settings.no_execute ? nullptr : create_temporary_archive();

    member_selection selection(program_run());
    name_converter names(name_encodings_of(settings), program_reports());
    header_reader reader(header_reading_of(settings, stdout), names);
    // The members deleted, told once the deletion is sure to be made.
    std::vector<std::string> deleted;
    const bool tell = settings.no_execute || !settings.quiet;
    for (;;) {
        off_t start = ::ftello(old);
        member_header member;
        if (!read_old_member_header(old, &member, reader))
            break;
        if (selection.selects(member.name)) {
            skip_member_data(old, member);
            if (tell)
                deleted.push_back(is_symbolic_link(member) ? std::string(member.name) + " -> " + member.link_target
                                                           : std::string(member.name));
        } else {
            carry_over_old_member(old, temp, start, member);
        }
    }
    std::fclose(old);

    // A name that selects nothing is a deletion not done: nothing is
    // deleted, and the archive stays as it was. (A damaged archive, whose
    // later members were never read, is refused as such below.)
    if (!rebuild.old_archive_damaged && selection.report_unmatched() != 0) {
        if (temp != nullptr)
            discard_temporary_archive(temp);
        return;
    }
    for (const std::string& name : deleted)
        report_message("delete %s", name.c_str());

    rebuild.archive_length = 0;
    if (!settings.no_execute)
        finish_temporary_archive(temp);
    if (settings.no_execute || rebuild.archive_length >= 2) {
        announce_and_commit_new_archive();
        return;
    }
    discard_temporary_archive(nullptr);
    // A name of its own was never made: nothing of that name is removed.
    if (rebuild.own_name) {
        report_warning("The archive file \"%s\" was not made because it would be empty.", rebuild.new_archive_name);
        return;
    }
    // The archive's removal is the commit of this run: an interrupt from here
    // on no longer takes it back.
    interrupts_held held;
    held.keep_to_the_end();
    ::unlink(rebuild.commit_target);
    report_warning("The archive file \"%s\" was removed because it would be empty.", rebuild.new_archive_name);
}

}  // namespace zorv
