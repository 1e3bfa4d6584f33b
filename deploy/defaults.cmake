# Public deployment settings with their defaults. A deployment file (-DVO_DEPLOYMENT=path) is read
# after this one and may set any of them; it must also give the keys and the pack secret.
#
#   VO_WEB_DOMAIN       host name of the game's web site (no scheme, no path)
#   VO_PATCH_BASE       built-in patch base: an https URL of the content server whose path is /desktop
#   VO_BUNDLE_ID        reverse-domain identifier; names the per-user folders
set(VO_WEB_DOMAIN "velmo.example")
set(VO_PATCH_BASE "https://cdn.velmo.example/desktop")
set(VO_BUNDLE_ID "online.velmo.launcher")
