<?php
// Tests of the PHP side: the service manager, the worker's line protocol (run as a real worker
// process) and the RPC client against a small line server. Exit code 0 when all pass.
declare(strict_types=1);

$root = dirname(__DIR__);
require $root . '/src/Vorn/Platform/Plugin/ServiceException.php';
require $root . '/src/Vorn/Platform/Plugin/Service.php';
require $root . '/src/Vorn/Platform/Plugin/ServiceManager.php';
require $root . '/src/Vorn/Platform/RpcClient.php';

use Vorn\Platform\Plugin\ServiceException;
use Vorn\Platform\Plugin\ServiceManager;
use Vorn\Platform\RpcClient;

$failures = 0;
function check(string $name, mixed $actual, mixed $expected): void
{
    global $failures;
    if ($actual !== $expected) {
        $failures++;
        fwrite(STDERR, "FAIL $name\n  expected: " . var_export($expected, true) . "\n  actual:   " .
            var_export($actual, true) . "\n");
    } else {
        echo "ok   $name\n";
    }
}

// ---- the service manager -----------------------------------------------------------------
$manager = new ServiceManager();
$manager->loadPlugins([__DIR__ . '/fixtures/plugins', '/nonexistent']);
check('getServices lists the records', $manager->dispatch(['serviceRef' => ServiceManager::REFERENCE,
    'operation' => 'getServices', 'params' => []]), ['result' => 0, 'data' => [
    ['reference' => 'Probe', 'interfaces' => ['Probe']]]]);
check('a call answers its data', $manager->dispatch(['serviceRef' => 'Probe', 'operation' => 'echo',
    'params' => ['a' => [1, 2]]]), ['result' => 0, 'data' => ['a' => [1, 2]]]);
$error = fn (string $message, string $ref, mixed $data, string $service, string $operation) => ['result' => 1359,
    'errMsg' => $message, 'errRef' => $ref, 'data' => $data, 'service' => $service, 'operation' => $operation];
foreach ([
    ['unknown service', 'Nobody', 'echo', $error('Service not found | reference=Nobody', 'internalServerError', null,
        'Nobody', 'echo')],
    ['unknown operation', 'Probe', 'reference', $error('Unknown operation | Probe.reference', 'Probe', null, 'Probe',
        'reference')],
    ['service error', 'Probe', 'refuse', $error('Not allowed', 'notAllowed', ['why' => 'test'], 'Probe', 'refuse')],
    ['plain exception', 'Probe', 'crash', $error('boom', 'internalServerError', null, 'Probe', 'crash')],
] as [$name, $service, $operation, $expected]) {
    check($name, $manager->dispatch(['serviceRef' => $service, 'operation' => $operation, 'params' => []]), $expected);
}

// A caller's name longer than any is echoed cut, with its length, in whole UTF-8 characters.
$long = str_repeat('x', 255) . "\u{00E9}" . str_repeat('y', 15 * 1024 * 1024);
$reply = $manager->dispatch(['serviceRef' => 'Probe', 'operation' => $long, 'params' => []]);
check('a long operation name is echoed cut', [$reply['errMsg'], $reply['operation']], [
    'Unknown operation | Probe.' . str_repeat('x', 255) . "\u{2026}(" . strlen($long) . ' bytes)',
    str_repeat('x', 255) . "\u{2026}(" . strlen($long) . ' bytes)']);
$reply = $manager->dispatch(['serviceRef' => $long, 'operation' => 'echo', 'params' => []]);
check('a long service name is echoed cut', strlen($reply['errMsg']) < 400 && strlen($reply['service']) < 300, true);
check('a name that fits is echoed whole', ServiceException::echoed(str_repeat('z', 256)), str_repeat('z', 256));

// ---- the worker, as the platform runs it ------------------------------------------------
// Requests and replies on one socket, descriptor 3; standard input /dev/null, standard output and
// error on one pipe. PHP's timeout for sockets is cut to 1 s: an idle worker must outlast it.
$descriptors = [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1], 3 => ['socket']];
$worker = proc_open([PHP_BINARY, '-d', 'default_socket_timeout=1', $root . '/worker.php'], $descriptors, $pipes, null,
    ['VORN_PHP_PLUGINS' => __DIR__ . '/fixtures/plugins', 'VORN_REPLY_FD' => '3']);
$sent = 0;
/** The reply to one request line, as the platform reads it: the frame that carries its token. */
$ask = function (string $line) use (&$pipes, &$sent): ?array {
    $token = 't' . ++$sent;
    fwrite($pipes[3], "$token $line\n");
    $header = fgets($pipes[3]);
    if ($header === false || !preg_match('/^' . $token . ' (\d+)\n$/D', $header, $match)) {
        return ['unexpected header' => $header];
    }
    $payload = $match[1] === '0' ? '' : stream_get_contents($pipes[3], (int)$match[1]);
    return json_decode($payload, true);
};
check('boot', $ask('boot {}'), ['result' => 0]);
check('cmd', $ask('cmd {"serviceRef":"Probe","operation":"echo","logContext":"","logSubsystem":0,' .
    '"params":{"x":"y"}}'), ['result' => 0, 'data' => ['x' => 'y']]);
check('printed output and warnings stay out of the reply', $ask('cmd {"serviceRef":"Probe",' .
    '"operation":"noisy","params":{}}'), ['result' => 0, 'data' => 'quiet']);
check('caller data with line breaks and 0x04 stays in its frame', $ask('cmd {"serviceRef":"Probe",' .
    '"operation":"echo","params":"a\\n{\\u0004"}'), ['result' => 0, 'data' => "a\n{\x04"]);
check('an unreadable command', $ask('cmd {oops')['result'], 1359);
foreach ([['badBytes', 'Malformed UTF-8 characters, possibly incorrectly encoded'],
    ['notANumber', 'Inf and NaN cannot be JSON encoded']] as [$operation, $reason]) {
    check("a reply that cannot be encoded is an error, never part of it: $operation",
        $ask('cmd {"serviceRef":"Probe","operation":"' . $operation . '","params":{}}'),
        $error("The reply cannot be encoded | error=$reason", 'internalServerError', null, 'Probe', $operation));
}
sleep(2);   // idle past PHP's socket timeout
check('an idle worker still takes requests', $ask('cmd {"serviceRef":"Probe","operation":"echo","params":6}'),
    ['result' => 0, 'data' => 6]);
check('the next call is answered in turn', $ask('cmd {"serviceRef":"Probe","operation":"echo","params":7}'),
    ['result' => 0, 'data' => 7]);
fwrite($pipes[3], "stop\n");
check('nothing but frames on the channel', stream_get_contents($pipes[3]), '');
$printed = stream_get_contents($pipes[1]);
check('what a service prints goes to standard output and error', [
    str_contains($printed, '{"result":0,"data":"printed, not the answer"}'), str_contains($printed, 'careful')],
    [true, true]);
check('stop ends the worker', proc_close($worker), 0);

$lonely = proc_open([PHP_BINARY, $root . '/worker.php'], [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['redirect', 1]],
    $pipes, null, ['VORN_PHP_PLUGINS' => __DIR__ . '/fixtures/plugins']);
fclose($pipes[0]);
check('without a channel the worker refuses to run', [str_contains(stream_get_contents($pipes[1]),
    'No channel'), proc_close($lonely)], [true, 2]);

// ---- the RPC client against a line server -----------------------------------------------
$serverScript = <<<'PHP'
$server = stream_socket_server('tcp://127.0.0.1:0', $errno, $error);
echo explode(':', stream_socket_get_name($server, false))[1], "\n";
$client = stream_socket_accept($server, 30);
fwrite($client, "{\"version\":\"1.0.0\"}\n");
while (($line = fgets($client)) !== false) {
    [$service, $operation, $params] = explode(' ', rtrim($line, "\n"), 3);
    if ($service === 'Bad') {
        fwrite($client, '{"result":1359,"errMsg":"Nope","errRef":"nope","data":[1],"service":"Bad","operation":"'
            . $operation . "\"}\n");
    } else {
        fwrite($client, '{"result":0,"data":{"line":' . json_encode("$service $operation $params") . "}}\n");
    }
}
PHP;
$server = proc_open([PHP_BINARY, '-r', $serverScript], [1 => ['pipe', 'w']], $serverPipes);
$port = (int)fgets($serverPipes[1]);
putenv("VORN_RPC_PORT=$port");
$client = new RpcClient();
check('rpc call sends one line', $client->call('Echo', 'echo', ['a' => "multi\nline"]),
    ['line' => 'Echo echo {"a":"multi\nline"}']);
check('rpc call without params sends {}', $client->call('Echo', 'echo'), ['line' => 'Echo echo {}']);
// A decoded empty object is an empty array in PHP: relayed params stay an object.
check('rpc call with empty params sends {}', $client->call('Echo', 'echo', []), ['line' => 'Echo echo {}']);
check('rpc call with a list sends the list', $client->call('Echo', 'echo', [1, 2]), ['line' => 'Echo echo [1,2]']);
try {
    $client->call('Bad', 'op', []);
    check('rpc service error', 'no exception', 'ServiceException');
} catch (ServiceException $e) {
    check('rpc service error', [$e->getMessage(), $e->errRef(), $e->data(), $e->service(), $e->operation()],
        ['Nope', 'nope', [1], 'Bad', 'op']);
}
// A service that lets a call's failure pass answers that the call failed, not that it was refused
// itself; its own failures stay as they were (the "service error" case above).
$relaying = new ServiceManager();
$relaying->register(new class ($client) extends \Vorn\Platform\Plugin\Service {
    public function __construct(private RpcClient $client)
    {
    }
    public function reference(): string { return 'Relay'; }
    public function operations(): array { return ['call']; }
    public function call(mixed $params): mixed { return $this->client->call('Bad', 'cut'); }
});
check('a failure passed on names the call that failed', $relaying->dispatch(['serviceRef' => 'Relay',
    'operation' => 'call', 'params' => []]), $error('The call to Bad cut failed: Nope', 'nope', [1], 'Relay', 'call'));
$client->close();
proc_close($server);

// A kept connection the server closed is replaced before the next call.
$serverScript2 = <<<'PHP'
$server = stream_socket_server('tcp://127.0.0.1:0', $errno, $error);
echo explode(':', stream_socket_get_name($server, false))[1], "\n";
for ($i = 0; $i < 2; $i++) {
    $client = stream_socket_accept($server, 30);
    fwrite($client, "{\"version\":\"1.0.0\"}\n");
    fgets($client);
    fwrite($client, "{\"result\":0,\"data\":$i}\n");
    fclose($client);   // as after an idle timeout
}
PHP;
$server = proc_open([PHP_BINARY, '-r', $serverScript2], [1 => ['pipe', 'w']], $serverPipes);
$client = new RpcClient((int)fgets($serverPipes[1]));
check('rpc first connection', $client->call('A', 'b'), 0);
usleep(100000);
check('rpc reconnects after the server closed', $client->call('A', 'b'), 1);
$client->close();
proc_close($server);

echo $failures === 0 ? "all PHP tests passed\n" : "$failures PHP test(s) failed\n";
exit($failures === 0 ? 0 : 1);
