/*
 * Carries a transfer's presentation and its nested options to and from JSON. The readers require
 * no member: a missing option becomes false, and a missing presentation member stays unset. The
 * writers put out every key, with null for an unset value, so a record keeps the same shape
 * whatever was chosen.
 */
#include "sftp/transfers/records/presentation.hpp"

namespace pallex::sftp {

Options read_options(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct Options", {"preserveModified", "preservePermissions", "rejectSymlinks"}, 0);
  Options o;
  o.preserve_modified = f.defaulted("preserveModified", core::read_record_bool, false);
  o.preserve_permissions = f.defaulted("preservePermissions", core::read_record_bool, false);
  o.reject_symlinks = f.defaulted("rejectSymlinks", core::read_record_bool, false);
  return o;
}

Presentation read_presentation(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct Presentation",
                             {"priority", "options", "conflictGroup", "hostId", "hostName", "taskId", "parentId"}, 0);
  Presentation p;
  // The text's position becomes the enumerator: "normal" is 0 and "preview" is 1, as
  // TransferPriority declares them, so the list and the enum must change together.
  p.priority = f.optional("priority", [](const core::RecordJson& x) {
    return static_cast<TransferPriority>(core::read_record_enum(x, {"normal", "preview"}));
  });
  // Unset options stay distinct from options that are present with all three flags false.
  p.options = f.optional("options", read_options);
  p.conflict_group = f.optional("conflictGroup", core::read_record_string);
  p.host_id = f.optional("hostId", core::read_record_string);
  p.host_name = f.optional("hostName", core::read_record_string);
  p.task_id = f.optional("taskId", core::read_record_string);
  p.parent_id = f.optional("parentId", core::read_record_string);
  return p;
}

void write_options(core::JsonWriter& out, const Options& o) {
  out.begin_object();
  out.member("preserveModified", o.preserve_modified);
  out.member("preservePermissions", o.preserve_permissions);
  out.member("rejectSymlinks", o.reject_symlinks);
  out.end_object();
}

void write_presentation(core::JsonWriter& out, const Presentation& p) {
  out.begin_object();
  out.key("priority");
  // An unset priority goes out as null and not as "normal", because Presentation's comparison
  // tells the two apart.
  if (p.priority)
    out.string(*p.priority == TransferPriority::Preview ? "preview" : "normal");
  else
    out.null();
  out.key("options");
  if (p.options)
    write_options(out, *p.options);
  else
    out.null();
  out.member("conflictGroup", p.conflict_group);
  out.member("hostId", p.host_id);
  out.member("hostName", p.host_name);
  out.member("taskId", p.task_id);
  out.member("parentId", p.parent_id);
  out.end_object();
}

}  // namespace pallex::sftp
