/* The file, path, directory, process, cron and platform-facility headers compile as C, all
 * together; this translation unit is built by the C compiler. */
#include "oxplatform/oxcron.h"
#include "oxplatform/oxdir.h"
#include "oxplatform/oxfile.h"
#include "oxplatform/oxpath.h"
#include "oxplatform/oxplatform_sys.h"
#include "oxplatform/oxprocess.h"

int oxplatform_sys_headers_c_probe(void);

/* Calls through a few declarations so that C sees their real types. */
int oxplatform_sys_headers_c_probe(void) {
  ox_file_t f;
  ox_cron_t *cron = NULL;
  char *base = NULL;
  uint64_t size = 0;
  int state = 0;
  int ok = 0;
  ox_file_init(&f);
  ok += ox_file_close(&f) == 0;
  ok += ox_file_basename("/a/b", &base) == 0 && base[0] == 'b';
  ok += ox_cron_validate("@daily x", 1, OX_CRON_MODE_COMMAND) == 0;
  if (ox_cron_create(&cron) == 0) ox_cron_dispose(&cron);
  ok += cron == NULL;
  ok += ox_blocksize("/", &size) == 0 && size == 65536;
  ok += ox_process_exited(-1, &state, &state) != 0;
  ok += sizeof(ox_stat_t) == 80;
  ok += ox_path_is_relative("a/b") == 1;
  ok += ox_dir_valid(NULL) == 22;
  return ok;
}
