#!/usr/bin/env bash
# Restores the WebView2 SDK (Microsoft's NuGet package Microsoft.Web.WebView2, one pinned
# version) with the machine's .NET SDK, through a throwaway project file, into a machine-level
# cache, and prints the package folder on the last line. Only the package's native header
# (build/native/include/WebView2.h) and the x64 loader (build/native/x64/WebView2Loader.dll) are
# used by the build. A second run finds the package restored and asks nothing.
#
#   webview2-sdk.sh            restore when missing, print the package folder
#   webview2-sdk.sh --version  print the pinned version
set -euo pipefail

version=1.0.2903.40
cache=${WENDREL_WEBVIEW2_CACHE:-/var/cache/wendrel/webview2}
package=$cache/microsoft.web.webview2/$version

if [[ ${1:-} == --version ]]; then
  echo "$version"
  exit 0
fi
[[ $# -eq 0 ]] || { echo "webview2-sdk: unknown argument: $1" >&2; exit 1; }

if [[ ! -f $package/build/native/include/WebView2.h || ! -f $package/build/native/x64/WebView2Loader.dll ]]; then
  command -v dotnet >/dev/null || { echo "webview2-sdk: the .NET SDK (dotnet) is missing" >&2; exit 1; }
  if ! mkdir -p "$cache" 2>/dev/null; then
    command -v sudo >/dev/null && sudo mkdir -p "$cache" && sudo chown "$(id -u):$(id -g)" "$cache" ||
      { echo "webview2-sdk: cannot create $cache (set WENDREL_WEBVIEW2_CACHE)" >&2; exit 1; }
  fi
  project=$(mktemp -d)
  trap 'rm -rf "$project"' EXIT
  cat >"$project/webview2.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJECT
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$project/webview2.csproj" --packages "$cache" >&2
fi
echo "$package"
