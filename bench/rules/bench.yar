rule text_glibc { strings:
  $a = "GLIBC_2.34"
  $b = "GLIBC_PRIVATE"
 condition: any of them }
rule text_pthread { strings:
  $a = "pthread_mutex_lock"
 condition: $a }
rule text_zlib { strings:
  $a = "inflateInit2_"
  $b = "deflateEnd"
 condition: all of them }
rule text_ssl { strings:
  $a = "OPENSSL_init_ssl"
 condition: $a }
rule text_absent { strings:
  $a = "quillmora_absent_marker"
 condition: $a }
rule text_cxa { strings:
  $a = "__cxa_finalize"
  $b = "__libc_start_main"
 condition: $a or $b }
rule text_words { strings:
  $a = "malloc" fullword
  $b = "realloc" fullword
 condition: $a and $b }
rule nocase_copyright { strings:
  $a = "copyright" nocase
 condition: $a }
rule nocase_license { strings:
  $a = "general public license" nocase
 condition: $a }
rule nocase_password { strings:
  $a = "password" nocase
  $b = "passphrase" nocase
 condition: any of them }
rule nocase_secret { strings:
  $a = "secret_key_absent" nocase
 condition: $a }
rule nocase_invalid { strings:
  $a = "invalid argument" nocase
 condition: $a }
rule nocase_cert { strings:
  $a = "begin certificate" nocase
  $b = "private key" nocase
 condition: any of them }
rule wide_microsoft { strings:
  $a = "Microsoft" wide
 condition: $a }
rule wide_kernel { strings:
  $a = "kernel32.dll" wide nocase
 condition: $a }
rule wide_config { strings:
  $a = "config" wide ascii
 condition: $a }
rule wide_version { strings:
  $a = "FileVersion" wide
  $b = "ProductName" wide
 condition: any of them }
rule wide_error { strings:
  $a = "error" wide nocase
 condition: $a }
rule hex_elf { strings:
  $a = { 7F 45 4C 46 02 01 01 ?? }
  $b = { 7F 45 4C 46 01 01 01 ?? }
 condition: any of them }
rule hex_mz { strings:
  $a = { 00 00 00 00 ?? ?? 4D 5A }
 condition: $a }
rule hex_prologue { strings:
  $a = { 55 48 89 E5 }
  $b = { 48 83 EC ?? 48 8B }
 condition: 2 of them }
rule hex_call { strings:
  $a = { E8 ?? ?? ?? ?? 48 89 C7 E8 }
  $b = { FF 25 ?? ?? ?? ?? 68 }
 condition: any of them }
rule hex_nop { strings:
  $a = { 0F 1F 44 00 00 }
  $b = { 66 2E 0F 1F 84 00 00 00 00 00 }
 condition: all of them }
rule hex_archives { strings:
  $a = { 1F 8B 08 }
  $b = { 50 4B 03 04 }
  $c = { 89 50 4E 47 0D 0A 1A 0A }
 condition: any of them }
rule hex_magic { strings:
  $a = { CA FE BA BE }
  $b = { DE AD BE EF }
 condition: any of them }
rule regex_glibc { strings:
  $a = /GLIBC_2\.[0-9]+/
 condition: $a }
rule regex_url { strings:
  $a = /https?:\/\/[a-z0-9.\-]+/
 condition: $a }
rule regex_ip { strings:
  $a = /[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}/
 condition: $a }
rule regex_so { strings:
  $a = /lib[a-z]+\.so\.[0-9]+/
 condition: $a }
rule regex_error { strings:
  $a = /error: [a-z ]+/ nocase
 condition: $a }
rule regex_absent { strings:
  $a = /quillmora[0-9]+absent/
 condition: $a }
rule mixed { strings:
  $a = "GNU C Library" nocase
  $b = { 47 43 43 3A 20 28 }
  $c = /GCC: \([A-Za-z]+ [0-9.\-]+\)/
 condition: 2 of them }
