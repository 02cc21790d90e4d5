// File-system capacity and type names.
#include "libpal/os/statfs.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "liblog/log2.h"

namespace {

// Reports the size, free space and type of a file system, for a path or an open descriptor. Both
// entry points pair a statfs call, which supplies the type number, with a statvfs call, which
// supplies the block counts, and one shared step turns the blocks into bytes and the number into a
// name from the table. The path form first climbs to an ancestor that exists, so a target not yet
// created can be asked about. The caller's record is written only after both calls succeed.
struct fs_name {
  uint32_t magic;
  const char* name;
};

// The magic numbers the Linux kernel defines for each file system.
constexpr fs_name kFsNames[] = {
    {0x2F, "QNX4"},
    {0x187, "AUTOFS"},
    {0x137F, "MINIX"},
    {0x138F, "MINIX"},
    {0x1CD1, "DEVPTS"},
    {0x2468, "MINIX2"},
    {0x2478, "MINIX2"},
    {0x3434, "NILFS"},
    {0x4D44, "MSDOS"},
    {0x4D5A, "MINIX3"},
    {0x517B, "SMB"},
    {0x564C, "NCP"},
    {0x6969, "NFS"},
    {0x72B6, "JFFS2"},
    {0x9660, "ISOFS"},
    {0x9FA0, "PROC"},
    {0x9FA1, "OPENPROM"},
    {0x9FA2, "USBDEVICE"},
    {0xADF5, "ADFS"},
    {0xADFF, "AFFS"},
    {0xEF53, "EXT4"},
    {0xF15F, "ECRYPTFS"},
    {0x27E0EB, "CGROUP"},
    {0x414A53, "EFS"},
    {0xC0FFEE, "HOSTFS"},
    {0x1021994, "TMPFS"},
    {0x1021997, "V9FS"},
    {0x7655821, "RDTGROUP"},
    {0x9041934, "ANON"},
    {0xBAD1DEA, "FUTEXFS"},
    {0x11307854, "MTD"},
    {0x13661366, "BALLOON"},
    {0x15013346, "UDF"},
    {0x2011BAB0, "exfat"},
    {0x28CD3D45, "CRAMFS"},
    {0x453DCD28, "CRAMFS"},
    {0x2FC12FC1, "ZFS"},
    {0x42494E4D, "BINFMTFS"},
    {0x43415D53, "SMACK"},
    {0x50495045, "PIPEFS"},
    {0x52654973, "REISERFS"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x5346544E, "ntfs"},
    {0x534F434B, "SOCKFS"},
    {0x564F4654, "vfat"},
    {0x57AC6E9D, "STACK"},
    {0x58295829, "ZSMALLOC"},
    {0x5A3C69F0, "AAFS"},
    {0x6165676C, "PSTOREFS"},
    {0x62646576, "BDEVFS"},
    {0x62656572, "SYSFS"},
    {0x63677270, "CGROUP2"},
    {0x64626720, "DEBUGFS"},
    {0x64646178, "DAXFS"},
    {0x65735546, "VMHGFS-FUSE"},
    {0x68191122, "QNX6"},
    {0x6E736673, "NSFS"},
    {0x73636673, "SECURITYFS"},
    {0x73717368, "SQUASHFS"},
    {0x73727279, "BTRFS"},
    {0x9123683E, "BTRFS"},
    {0x73757245, "CODA"},
    {0x7461636F, "OCFS2"},
    {0x74726163, "TRACEFS"},
    {0x794C7630, "OVERLAYFS"},
    {0x858458F6, "RAMFS"},
    {0x958458F6, "HUGETLBFS"},
    {0xABBA1974, "XENFS"},
    {0xCAFE4A11, "BPF"},
    {0xDE5E81E4, "EFIVARFS"},
    {0xF2F52010, "F2FS"},
    {0xF97CFF8C, "SELINUX"},
    {0xF995E849, "HPFS"},
    {0xFE534D42, "SMB2"},
    {0xFF534D42, "CIFS"},
};

bool is_sep(char c) { return c == '/'; }

std::string parent_of(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return ".";
  // A separator at 0 is the root itself, and cutting there would leave an empty path: "/a" gives
  // "/", while "/a/b" gives "/a".
  if (cut == 0) return "/";
  return path.substr(0, cut);
}

void fill_rec(const struct statfs& fs, const struct statvfs& vfs, os_statfs_rec* out) {
  // The block counts are in f_frsize units; f_bsize stands in when that is 0. With a unit of 4096
  // and f_bavail 1000, avail_bytes becomes 4096000.
  int64_t unit = static_cast<int64_t>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
  out->flags = 0;
  out->name_max = 255;
  out->avail_bytes = unit * static_cast<int64_t>(vfs.f_bavail);
  out->free_bytes = unit * static_cast<int64_t>(vfs.f_bfree);
  out->total_bytes = unit * static_cast<int64_t>(vfs.f_blocks);
  // The cast keeps the low 32 bits: a sign-extended 0xFF534D42 would otherwise miss its table
  // entry, since os_fs_type compares all 64.
  out->fs_type = os_fs_type(static_cast<uint32_t>(fs.f_type));
  if (out->fs_type.size() > 15) out->fs_type.resize(15);
}

}  // namespace

const char* os_fs_type(uint64_t magic) {
  for (const fs_name& f : kFsNames) {
    if (f.magic == magic) return f.name;
  }
  LOG2(LOG2_VERB, "pal", "unkown fs_type=0x%x\n", static_cast<unsigned>(magic));
  return "UNKOWN";
}

int os_statfs(const char* path, os_statfs_rec* out) {
  if (path == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  if (p.size() > 1 && is_sep(p.back())) p.pop_back();
  // Climb to the nearest ancestor that exists.
  struct stat st;
  // With only "/mnt" present, "/mnt/a/b" is tried first, then "/mnt/a", then "/mnt". Only ENOENT
  // climbs; a denied search or a plain file used as a directory fails at once. Giving up at "/"
  // and "." keeps the loop finite, as parent_of would return those two unchanged.
  while (stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT || p == "/" || p == ".") return -1;
    p = parent_of(p);
  }
  struct statfs fs;
  struct statvfs vfs;
  if (statfs(p.c_str(), &fs) != 0 || statvfs(p.c_str(), &vfs) != 0) return -1;
  fill_rec(fs, vfs, out);
  return 0;
}

int os_fstatfs(int fd, os_statfs_rec* out) {
  if (out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statfs fs;
  struct statvfs vfs;
  // No climb here: an open descriptor already stands for something that exists, and a bad one
  // fails in the first call with its errno kept.
  if (fstatfs(fd, &fs) != 0 || fstatvfs(fd, &vfs) != 0) return -1;
  fill_rec(fs, vfs, out);
  return 0;
}
