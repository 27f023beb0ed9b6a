#include "sftp/protocol.h"

namespace sftp {

std::string fxpName(uint8_t type) {
  switch (static_cast<Fxp>(type)) {
    case Fxp::Init: return "SSH_FXP_INIT";
    case Fxp::Version: return "SSH_FXP_VERSION";
    case Fxp::Open: return "SSH_FXP_OPEN";
    case Fxp::Close: return "SSH_FXP_CLOSE";
    case Fxp::Read: return "SSH_FXP_READ";
    case Fxp::Write: return "SSH_FXP_WRITE";
    case Fxp::Lstat: return "SSH_FXP_LSTAT";
    case Fxp::Fstat: return "SSH_FXP_FSTAT";
    case Fxp::Setstat: return "SSH_FXP_SETSTAT";
    case Fxp::Fsetstat: return "SSH_FXP_FSETSTAT";
    case Fxp::Opendir: return "SSH_FXP_OPENDIR";
    case Fxp::Readdir: return "SSH_FXP_READDIR";
    case Fxp::Remove: return "SSH_FXP_REMOVE";
    case Fxp::Mkdir: return "SSH_FXP_MKDIR";
    case Fxp::Rmdir: return "SSH_FXP_RMDIR";
    case Fxp::Realpath: return "SSH_FXP_REALPATH";
    case Fxp::Stat: return "SSH_FXP_STAT";
    case Fxp::Rename: return "SSH_FXP_RENAME";
    case Fxp::Readlink: return "SSH_FXP_READLINK";
    case Fxp::Symlink: return "SSH_FXP_SYMLINK";
    case Fxp::Status: return "SSH_FXP_STATUS";
    case Fxp::Handle: return "SSH_FXP_HANDLE";
    case Fxp::Data: return "SSH_FXP_DATA";
    case Fxp::Name: return "SSH_FXP_NAME";
    case Fxp::Attrs: return "SSH_FXP_ATTRS";
    case Fxp::Extended: return "SSH_FXP_EXTENDED";
    case Fxp::ExtendedReply: return "SSH_FXP_EXTENDED_REPLY";
  }
  return "unknown";
}

}  // namespace sftp
