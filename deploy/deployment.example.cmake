# A deployment: the settings that tie a launcher build to one content server and its keys.
# Copy this file outside the repository, fill it in, and configure with -DVO_DEPLOYMENT=<file>.
# Without a deployment the build makes a demo one under the build folder (see README).
#
# Public values (defaults in deploy/defaults.cmake):
# set(VO_WEB_DOMAIN "velmo.example")
# set(VO_PATCH_BASE "https://cdn.velmo.example/desktop")
# set(VO_BUNDLE_ID "online.velmo.launcher")
#
# Required: the base64 text (152 characters) of the minisign public-key files that verify the
# manifests and the launcher updates.
set(VO_MANIFEST_PUBLIC_KEY "")
set(VO_UPDATE_PUBLIC_KEY "")
#
# Required: the pack cipher's salt label (20 ASCII characters) and the path of a file holding the
# 32-byte master secret. The secret is compiled into the launcher; it is never printed.
set(VO_PACK_SALT_LABEL "")
set(VO_PACK_SECRET_FILE "")
#
# Optional, for the test tools and the demo only (never needed by the launcher itself): the secret
# key files that sign manifests and updates.
# set(VO_MANIFEST_SECRET_KEY_FILE "")
# set(VO_UPDATE_SECRET_KEY_FILE "")
