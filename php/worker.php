<?php
// The PHP worker of the platform: one request line at a time on its channel (the descriptor in
// VORN_REPLY_FD; standard input is /dev/null), each starting with the token of the request and a
// blank; each answer is a frame on the same channel: "<token> <length>\n" and then exactly <length>
// bytes of JSON.
//   <token> boot {}       -> {"result":0}
//   <token> cmd {json}    -> the envelope of the service call the command names
//   stop                  -> exit
// The services come from every "<folder>/*/plugin.php" of the folders in VORN_PHP_PLUGINS
// (separated by ':'). Standard output and error are not the reply channel: whatever a service or
// PHP prints there (echo, warnings, error_log) goes to the platform's log, never into an answer.
declare(strict_types=1);

require __DIR__ . '/src/Vorn/Platform/Plugin/ServiceException.php';
require __DIR__ . '/src/Vorn/Platform/Plugin/Service.php';
require __DIR__ . '/src/Vorn/Platform/Plugin/ServiceManager.php';
require __DIR__ . '/src/Vorn/Platform/RpcClient.php';

use Vorn\Platform\Plugin\ServiceManager;

/**
 * A reply that cannot be encoded whole (bytes that are not UTF-8, NAN or INF, nesting too deep) becomes the
 * error envelope with PHP's reason: a part of it, with null or 0 in place of what failed, would pass for success.
 *
 * @param resource $channel
 */
function vornAnswer($channel, string $token, array $envelope, string $service = '', string $operation = ''): void
{
    $json = json_encode($envelope, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE);
    if ($json === false) {
        $json = json_encode(['result' => 1359, 'errMsg' => 'The reply cannot be encoded | error=' . json_last_error_msg(),
            'errRef' => 'internalServerError', 'data' => null, 'service' => $service, 'operation' => $operation],
            JSON_UNESCAPED_SLASHES | JSON_INVALID_UTF8_SUBSTITUTE);
    }
    $frame = $token . ' ' . strlen($json) . "\n" . $json;
    for ($written = 0; $written < strlen($frame); $written += $n) {
        $n = fwrite($channel, substr($frame, $written));
        if ($n === false || $n === 0) {
            exit(3);   // the platform is gone
        }
    }
    fflush($channel);
}

/**
 * @param resource $input
 * @param resource $channel
 */
function vornRun(ServiceManager $manager, $input, $channel): void
{
    while (($line = fgets($input)) !== false) {
        $line = rtrim($line, "\r\n");
        if ($line === 'stop') {
            return;
        }
        [$token, $word, $rest] = array_pad(explode(' ', $line, 3), 3, '');
        if ($word === 'boot') {
            vornAnswer($channel, $token, ['result' => 0]);
            continue;
        }
        if ($word !== 'cmd') {
            vornAnswer($channel, $token, ['result' => 1359, 'errMsg' => "Unknown worker command | command=$word",
                'errRef' => 'internalServerError', 'data' => null, 'service' => '', 'operation' => '']);
            continue;
        }
        $command = [];
        try {
            $command = json_decode($rest, true, 512, JSON_THROW_ON_ERROR);
        } catch (\JsonException $e) {
            // The host has read the params as JSON already: what PHP's reader cannot take of them (a
            // lone surrogate escape, say) is the caller's mistake, as it is for a C++ service.
            vornAnswer($channel, $token, ['result' => 1359, 'errMsg' => 'Invalid parameters | error=' . $e->getMessage(),
                'errRef' => 'invalidOperation', 'data' => null, 'service' => '', 'operation' => '']);
            continue;
        }
        try {
            $command = is_array($command) ? $command : [];
            $envelope = $manager->dispatch($command);
        } catch (\Throwable $e) {
            $envelope = ['result' => 1359, 'errMsg' => $e->getMessage(), 'errRef' => 'internalServerError',
                'data' => null, 'service' => '', 'operation' => ''];
        }
        vornAnswer($channel, $token, $envelope, (string)($command['serviceRef'] ?? ''),
            (string)($command['operation'] ?? ''));
    }
}

// Notices and warnings go to standard error, which the platform logs line by line: each one is
// written on one line, as the caller data they quote may hold line breaks.
ini_set('display_errors', '0');
ini_set('log_errors', '1');
const VORN_ERROR_LEVELS = [E_WARNING => 'Warning', E_NOTICE => 'Notice', E_DEPRECATED => 'Deprecated',
    E_USER_ERROR => 'Fatal error', E_USER_WARNING => 'Warning', E_USER_NOTICE => 'Notice',
    E_USER_DEPRECATED => 'Deprecated', E_RECOVERABLE_ERROR => 'Recoverable fatal error'];
set_error_handler(static function (int $level, string $message, string $file, int $line): bool {
    if ((error_reporting() & $level) === 0) {
        return false;
    }
    fwrite(STDERR, 'PHP ' . (VORN_ERROR_LEVELS[$level] ?? 'Error') . ':  ' .
        strtr("$message in $file on line $line", ["\r" => '\\r', "\n" => '\\n']) . "\n");
    if ($level === E_USER_ERROR) {
        exit(255);   // fatal, as without this handler
    }
    return true;
});

$replyFd = (string)getenv('VORN_REPLY_FD');
$channel = ctype_digit($replyFd) ? @fopen('php://fd/' . $replyFd, 'r+b') : false;
if ($channel === false) {
    fwrite(STDERR, "No channel (VORN_REPLY_FD): this worker runs in the platform's PHP worker pool\n");
    exit(2);
}
// Requests come on a socket, to which PHP gives its default_socket_timeout (60 s): an idle worker's
// read would end there and the worker with it. A worker waits for its next request as long as it takes.
stream_set_timeout($channel, -1);
$manager = new ServiceManager();
$manager->loadPlugins(explode(':', (string)getenv('VORN_PHP_PLUGINS')));
vornRun($manager, $channel, $channel);
