// The release builder: a release directory the updater accepts, from a small description and
// its inputs. It refuses before it writes, and never leaves a half-written output: the release
// is built in a temporary directory beside the output and takes the output's name only when
// whole, checked (the release check finds nothing) and on the disk.
//
// The description is a key-value file (the grammar of the system's own configuration files);
// paths are relative to the description's directory and must stay inside it:
//   unique, productversion, majorversion, minorversion, buildphase, buildnumber
//                                  the release's identity, as VERSION carries it
//   zImage, rd.gz, grub_cksum.kelo the boot images (required)
//   system                         the root file system: a directory tree, or a tar file
//   vender                         the vendor file (optional; listed as "vendor" and "vender")
//   updater                        the program (required, unless given to the builder itself)
//   packages                       a directory of packages (optional)
//   indexdb.txz, kelohdpack_img.txz, sas_fw_upgrade_tool, KeloBootLoader.efi, grub.oldmodel,
//   GRUB_VER                       optional payloads, copied under these names
//   texts                          a directory of LANGUAGE/strings files (optional)
//   markers                        names of empty marker files, blank-separated (optional)
//   installed                      the installed systems the release must update, each
//                                  MAJOR.MINOR-BUILD, blank-separated (optional)
//   extractsize                    optional: when given, must be what the archive extracts to
#ifndef TOOLS_RELEASE_RELEASE_BUILD_H
#define TOOLS_RELEASE_RELEASE_BUILD_H

#include <string>
#include <vector>

namespace release {

// Builds the release described by description into out (which must not exist): true, or false
// with the refusals (each naming the input and the reason) and nothing left behind. updater,
// when not empty, is the program the release carries, wherever it lies (the build's own),
// in place of the description's.
bool BuildRelease(const std::string &description, const std::string &out,
                  std::vector<std::string> *refusals, const std::string &updater = "");

}  // namespace release

#endif
