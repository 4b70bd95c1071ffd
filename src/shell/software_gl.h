/* Whether web pages would be drawn with software GL on this machine: Mesa is told to
 * (LIBGL_ALWAYS_SOFTWARE, as Mesa reads it) or there is no GPU render node the program may open
 * under the DRI folder (no GPU, or none this user can use; WebKit then composites with llvmpipe).
 * Compositing a page with software GL redraws whole layers on the CPU for every change, several
 * times what painting only the changed parts costs, so such windows draw without compositing.
 * Plain C so that the page benchmarks' C windows decide as the program's windows do. */
#ifndef OSTREL_SHELL_SOFTWARE_GL_H
#define OSTREL_SHELL_SOFTWARE_GL_H

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* `always_software` is LIBGL_ALWAYS_SOFTWARE's value (NULL when unset), `dri_dir` the folder of
 * the DRI device nodes ("/dev/dri"). */
static inline int ostrel_software_gl(const char *always_software, const char *dri_dir) {
  if (always_software) {
    static const char *const yes[] = {"1", "true", "yes", "y"};
    for (size_t i = 0; i < sizeof yes / sizeof yes[0]; i++)
      if (strcasecmp(always_software, yes[i]) == 0) return 1;
  }
  DIR *dir = opendir(dri_dir);
  if (!dir) return 1;
  int usable = 0;
  for (struct dirent *e = readdir(dir); e && !usable; e = readdir(dir)) {
    if (strncmp(e->d_name, "renderD", 7) != 0) continue;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dri_dir, e->d_name);
    usable = access(path, R_OK | W_OK) == 0;
  }
  closedir(dir);
  return !usable;
}

#endif
