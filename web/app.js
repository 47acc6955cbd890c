// app.js — the web client: the line protocol over the daemon's WebSocket, and the views.
'use strict';

const $ = (id) => document.getElementById(id);

// ---- the connection --------------------------------------------------------------

// Commands go out in order and their answers come back in order. Between commands the
// connection waits in "idle", so every change made by any client arrives at once.
const conn = {
	ws: null,
	buffer: '',
	lines: [],
	greeted: false,
	queue: [],      // sent, waiting for their answers: {line, resolve, reject, idle}
	idling: false,  // an "idle" is among them
	decoder: new TextDecoder(),
	retry: 500,
};

function quote(s) {
	return '"' + String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"') + '"';
}

function connect() {
	const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
	const ws = new WebSocket(scheme + location.host + '/ws');
	ws.binaryType = 'arraybuffer';
	conn.ws = ws;
	conn.buffer = '';
	conn.lines = [];
	conn.greeted = false;
	conn.queue = [];
	conn.idling = false;
	ws.onmessage = (ev) => receive(typeof ev.data === 'string' ? ev.data : conn.decoder.decode(ev.data));
	ws.onclose = () => {
		setConnected(false);
		for (const c of conn.queue) c.reject(new Error('connection closed'));
		conn.queue = [];
		setTimeout(connect, conn.retry);
		conn.retry = Math.min(conn.retry * 2, 10000);
	};
}

function receive(text) {
	conn.buffer += text;
	let end;
	while ((end = conn.buffer.indexOf('\n')) >= 0) {
		const line = conn.buffer.slice(0, end);
		conn.buffer = conn.buffer.slice(end + 1);
		if (!conn.greeted) {
			conn.greeted = true;
			conn.retry = 500;
			onConnected();
			continue;
		}
		if (line === 'OK' || line.startsWith('ACK ')) {
			const c = conn.queue.shift();
			const lines = conn.lines;
			conn.lines = [];
			if (!c) continue;
			if (c.idle) conn.idling = false;
			if (line === 'OK') c.resolve(lines);
			else c.reject(new Error(line.replace(/^ACK \[[^\]]*\] (\{[^}]*\} )?/, '')));
			continue;
		}
		conn.lines.push(line);
	}
	if (conn.queue.length === 0) startIdle();
}

function send(line) {
	conn.ws.send(line + '\n');
}

// One command (or several, sent as one command list); resolves with the answer's lines.
function command(...lines) {
	if (!conn.ws || conn.ws.readyState !== WebSocket.OPEN || !conn.greeted)
		return Promise.reject(new Error('not connected'));
	if (conn.idling) send('noidle');
	const text = lines.length === 1 ? lines[0]
		: ['command_list_begin', ...lines, 'command_list_end'].join('\n');
	return new Promise((resolve, reject) => {
		conn.queue.push({line: text, resolve, reject, idle: false});
		send(text);
	});
}

function startIdle() {
	if (conn.idling || !conn.greeted || conn.ws.readyState !== WebSocket.OPEN) return;
	conn.idling = true;
	new Promise((resolve, reject) => {
		conn.queue.push({line: 'idle', resolve, reject, idle: true});
		send('idle');
	}).then((lines) => {
		for (const l of lines) {
			const m = /^changed: (.*)$/.exec(l);
			if (m) changed(m[1]);
		}
	}, () => {});
}

// "key: value" lines as records, a new one at each `first` key (or one record).
function records(lines, firsts) {
	const out = [];
	let cur = null;
	for (const l of lines) {
		const i = l.indexOf(': ');
		if (i < 0) continue;
		const key = l.slice(0, i), value = l.slice(i + 2);
		if (!cur || (firsts && firsts.includes(key))) {
			cur = {};
			out.push(cur);
		}
		cur[key] = value;
	}
	return out;
}

function record(lines) {
	return records(lines, null)[0] || {};
}

// ---- helpers for the views ----------------------------------------------------------

function el(tag, attrs, ...children) {
	const e = document.createElement(tag);
	for (const [k, v] of Object.entries(attrs || {})) {
		if (k === 'onclick') e.addEventListener('click', v);
		else if (k === 'class') e.className = v;
		else e.setAttribute(k, v);
	}
	for (const c of children) e.append(c);
	return e;
}

function button(label, cls, action, title) {
	const b = el('button', {class: cls, title: title || label, 'aria-label': title || label}, label);
	b.addEventListener('click', (ev) => {
		ev.stopPropagation();
		action();
	});
	return b;
}

function clock(seconds) {
	seconds = Math.max(0, Math.floor(seconds));
	const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
	const mm = h > 0 ? String(m).padStart(2, '0') : String(m);
	return (h > 0 ? h + ':' : '') + mm + ':' + String(s).padStart(2, '0');
}

function songLabel(song) {
	return song.Title || (song.file || '').split('/').pop() || song.file || '';
}

function songDetail(song) {
	return [song.Artist, song.Album].filter(Boolean).join(' · ');
}

let messageTimer = 0;
function say(text) {
	$('message').textContent = text;
	clearTimeout(messageTimer);
	messageTimer = setTimeout(() => { $('message').textContent = ''; }, 5000);
}

function run(...lines) {
	return command(...lines).catch((e) => { say(e.message); throw e; });
}

function act(...lines) {
	run(...lines).catch(() => {});
}

function songItem(song, extra) {
	return el('li', {class: 'song', 'data-file': song.file},
		el('div', {class: 'text'},
			el('span', {class: 'name'}, songLabel(song)),
			el('span', {class: 'detail'}, songDetail(song))),
		...(extra || []));
}

function addButton(uri) {
	return button('+', 'add', () => run('add ' + quote(uri)).then(() => say('added')).catch(() => {}), 'Add');
}

function addAll(files) {
	if (files.length === 0) return;
	run(...files.map((f) => 'add ' + quote(f))).then(() => say(files.length + ' added')).catch(() => {});
}

// ---- now playing ---------------------------------------------------------------------

const player = {state: 'stop', elapsed: 0, total: 0, at: 0, songid: null, seeking: false};

async function refreshStatus() {
	const st = record(await command('status'));
	const song = st.songid !== undefined ? record(await command('currentsong')) : {};
	player.state = st.state;
	const time = (st.time || '0:0').split(':');
	player.elapsed = st.elapsed !== undefined ? parseFloat(st.elapsed) : parseInt(time[0], 10);
	player.total = parseInt(time[1], 10) || 0;
	player.at = performance.now();
	player.songid = st.songid;

	$('title').textContent = st.state === 'stop' && !song.file ? 'Not playing' : songLabel(song);
	$('artist').textContent = song.Artist || '';
	$('album').textContent = song.Album || '';
	document.title = song.file ? songLabel(song) + ' — qlx' : 'qlx';
	document.body.dataset.state = st.state;
	$('seek').max = String(player.total);
	$('duration').textContent = clock(player.total);
	if (!$('volume').matches(':active')) $('volume').value = Math.max(0, parseInt(st.volume, 10));
	$('volume-value').textContent = parseInt(st.volume, 10) >= 0 ? st.volume : '–';
	$('volume').disabled = parseInt(st.volume, 10) < 0;
	for (const m of ['random', 'repeat', 'single', 'consume'])
		$(m).classList.toggle('on', st[m] === '1');
	if (document.activeElement !== $('xfade')) $('xfade').value = st.xfade || '0';
	$('update-status').textContent = st.updating_db ? 'updating (job ' + st.updating_db + ')…' : '';
	$('update').disabled = !!st.updating_db;
	$('queue-count').textContent = st.playlistlength + ' songs';
	if (st.error) say(st.error);
	markCurrent();
	tick();
}

// The only timer: the elapsed time moves between the daemon's notifications.
function tick() {
	let e = player.elapsed;
	if (player.state === 'play') e += (performance.now() - player.at) / 1000;
	if (player.total > 0) e = Math.min(e, player.total);
	$('elapsed').textContent = clock(e);
	if (!player.seeking) $('seek').value = String(Math.floor(e));
}
setInterval(tick, 500);

function markCurrent() {
	for (const li of $('queue').children)
		li.classList.toggle('current', li.dataset.id === player.songid);
}

// ---- the queue -----------------------------------------------------------------------

async function refreshQueue() {
	const songs = records(await command('playlistinfo'), ['file']);
	const list = $('queue');
	list.replaceChildren(...songs.map((s) => {
		const pos = parseInt(s.Pos, 10);
		const li = songItem(s, [
			button('▲', 'up', () => act('move ' + pos + ' ' + (pos - 1)), 'Move up'),
			button('▼', 'down', () => act('move ' + pos + ' ' + (pos + 1)), 'Move down'),
			button('✕', 'del', () => act('deleteid ' + s.Id), 'Remove'),
		]);
		li.dataset.id = s.Id;
		li.dataset.pos = s.Pos;
		li.addEventListener('click', () => act('playid ' + s.Id));
		return li;
	}));
	const items = list.children;
	if (items.length > 0) {
		items[0].querySelector('.up').disabled = true;
		items[items.length - 1].querySelector('.down').disabled = true;
	}
	markCurrent();
}

// ---- the library by directory --------------------------------------------------------

let dirPath = '';
let dirFiles = [];

function crumbs(target, parts, go) {
	target.replaceChildren(...parts.map(([label, value], i) => {
		const a = el('a', {href: '#'}, label);
		a.addEventListener('click', (ev) => { ev.preventDefault(); go(value); });
		return i === 0 ? a : [' / ', a];
	}).flat());
}

async function openDir(path) {
	dirPath = path;
	const entries = records(await command(path ? 'lsinfo ' + quote(path) : 'lsinfo'),
		['directory', 'file', 'playlist']);
	const parts = [['Music', '']];
	let acc = '';
	for (const p of path ? path.split('/') : []) {
		acc = acc ? acc + '/' + p : p;
		parts.push([p, acc]);
	}
	crumbs($('dir-path'), parts, (v) => act2(openDir(v)));
	dirFiles = entries.filter((e) => e.file).map((e) => e.file);
	$('dir-list').replaceChildren(...entries.filter((e) => !e.playlist).map((e) => {
		if (e.directory) {
			const li = el('li', {class: 'dir'},
				el('div', {class: 'text'}, el('span', {class: 'name'}, e.directory.split('/').pop())),
				addButton(e.directory));
			li.addEventListener('click', () => act2(openDir(e.directory)));
			return li;
		}
		return songItem(e, [addButton(e.file)]);
	}));
}

function act2(promise) {
	promise.catch((e) => say(e.message));
}

// ---- the library by artist and album -------------------------------------------------

let artistState = {artist: null, album: null, files: []};

function values(lines) {
	return lines.map((l) => l.slice(l.indexOf(': ') + 2)).filter((v) => v !== '').sort(
		(a, b) => a.localeCompare(b));
}

async function openArtists(artist, album) {
	artistState = {artist, album, files: []};
	const parts = [['Artists', null]];
	if (artist !== null) parts.push([artist, artist]);
	if (album !== null) parts.push([album, album]);
	crumbs($('artist-path'), parts, (v) => {
		if (v === null) act2(openArtists(null, null));
		else if (v === artist) act2(openArtists(artist, null));
	});
	const list = $('artist-list');
	$('artist-add').hidden = album === null;
	if (artist === null) {
		const names = values(await command('list artist'));
		list.replaceChildren(...names.map((n) => {
			const li = el('li', {class: 'dir'}, el('div', {class: 'text'}, el('span', {class: 'name'}, n)));
			li.addEventListener('click', () => act2(openArtists(n, null)));
			return li;
		}));
		return;
	}
	if (album === null) {
		const albums = values(await command('list album artist ' + quote(artist)));
		list.replaceChildren(...albums.map((n) => {
			const li = el('li', {class: 'dir album'}, el('div', {class: 'text'}, el('span', {class: 'name'}, n)));
			li.addEventListener('click', () => act2(openArtists(artist, n)));
			return li;
		}));
		return;
	}
	const songs = records(await command('find album ' + quote(album)), ['file'])
		.filter((s) => s.Artist === artist)
		.sort((a, b) => (parseInt(a.Track, 10) || 0) - (parseInt(b.Track, 10) || 0));
	artistState.files = songs.map((s) => s.file);
	list.replaceChildren(...songs.map((s) => songItem(s, [addButton(s.file)])));
}

// ---- search --------------------------------------------------------------------------

let searchFiles = [];

async function search() {
	const text = $('search-input').value.trim();
	if (!text) return;
	const songs = records(await command('search ' + $('search-type').value + ' ' + quote(text)), ['file']);
	searchFiles = songs.map((s) => s.file);
	$('search-add').hidden = songs.length === 0;
	$('search-results').replaceChildren(...(songs.length ? songs.map((s) => songItem(s, [addButton(s.file)]))
		: [el('li', {class: 'empty'}, 'Nothing found')]));
}

// ---- stored playlists ----------------------------------------------------------------

async function refreshPlaylists() {
	let lists;
	try {
		lists = records(await command('listplaylists'), ['playlist']);
	} catch (e) {
		$('pl-list').replaceChildren(el('li', {class: 'empty'}, e.message));
		return;
	}
	lists.sort((a, b) => a.playlist.localeCompare(b.playlist));
	$('pl-list').replaceChildren(...lists.map((p) => el('li', {class: 'dir', 'data-name': p.playlist},
		el('div', {class: 'text'}, el('span', {class: 'name'}, p.playlist)),
		button('Load', 'load', () => run('load ' + quote(p.playlist)).then(() => say('loaded ' + p.playlist)).catch(() => {})),
		button('✕', 'del', () => {
			if (confirm('Delete the playlist "' + p.playlist + '"?')) act('rm ' + quote(p.playlist));
		}, 'Delete'))));
}

// ---- outputs, database, password -----------------------------------------------------

async function refreshOutputs() {
	const outs = records(await command('outputs'), ['outputid']);
	$('outputs').replaceChildren(...outs.map((o) => {
		const on = o.outputenabled === '1';
		const b = button(on ? 'On' : 'Off', 'mode' + (on ? ' on' : ''),
			() => act((on ? 'disableoutput ' : 'enableoutput ') + o.outputid), 'Switch');
		return el('li', {class: 'output'}, el('div', {class: 'text'}, el('span', {class: 'name'}, o.outputname)), b);
	}));
}

async function refreshStats() {
	const s = record(await command('stats'));
	$('stats').textContent = (s.songs || 0) + ' songs, ' + (s.albums || 0) + ' albums, ' +
		(s.artists || 0) + ' artists';
}

// ---- following the daemon ------------------------------------------------------------

const refreshers = {
	player: () => refreshStatus(),
	mixer: () => refreshStatus(),
	options: () => refreshStatus(),
	playlist: () => Promise.all([refreshQueue(), refreshStatus()]),
	stored_playlist: () => refreshPlaylists(),
	output: () => refreshOutputs(),
	update: () => refreshStatus(),
	database: () => Promise.all([refreshStats(), openDir(dirPath),
		openArtists(artistState.artist, artistState.album)]).then(() => say('database updated')),
};

function changed(what) {
	const f = refreshers[what];
	if (f) act2(f());
}

function refreshAll() {
	return Promise.all([refreshStatus(), refreshQueue(), openDir(dirPath), openArtists(null, null),
		refreshPlaylists(), refreshOutputs(), refreshStats()]);
}

function setConnected(up) {
	$('conn').textContent = up ? 'connected' : 'disconnected';
	$('conn').className = up ? 'up' : 'down';
	document.body.classList.toggle('offline', !up);
}

function onConnected() {
	setConnected(true);
	const password = sessionStorage.getItem('password');
	const ready = password ? command('password ' + quote(password)).catch(() => {
		sessionStorage.removeItem('password');
	}) : Promise.resolve();
	ready.then(refreshAll).catch((e) => say(e.message));
}

// ---- wiring --------------------------------------------------------------------------

function wire() {
	$('play').onclick = () => act(player.state === 'pause' ? 'pause 0' : 'play');
	$('pause').onclick = () => act('pause 1');
	$('stop').onclick = () => act('stop');
	$('next').onclick = () => act('next');
	$('previous').onclick = () => act('previous');
	for (const m of ['random', 'repeat', 'single', 'consume'])
		$(m).onclick = () => act(m + ' ' + ($(m).classList.contains('on') ? 0 : 1));
	$('xfade').onchange = () => act('crossfade ' + Math.max(0, parseInt($('xfade').value, 10) || 0));
	$('volume').oninput = () => { $('volume-value').textContent = $('volume').value; };
	$('volume').onchange = () => act('setvol ' + $('volume').value);

	const seek = $('seek');
	seek.addEventListener('input', () => {
		player.seeking = true;
		$('elapsed').textContent = clock(seek.value);
	});
	seek.addEventListener('change', () => {
		player.seeking = false;
		if (player.songid !== undefined && player.songid !== null)
			act('seekid ' + player.songid + ' ' + seek.value);
	});

	$('queue-clear').onclick = () => { if (confirm('Clear the queue?')) act('clear'); };
	$('dir-add').onclick = () => act('add ' + quote(dirPath));
	$('artist-add').onclick = () => addAll(artistState.files);
	$('search-form').onsubmit = (ev) => { ev.preventDefault(); act2(search()); };
	$('search-add').onclick = () => addAll(searchFiles);
	$('pl-form').onsubmit = (ev) => {
		ev.preventDefault();
		const name = $('pl-name').value.trim();
		if (!name) return;
		run('save ' + quote(name)).then(() => { say('saved ' + name); $('pl-name').value = ''; }).catch(() => {});
	};
	$('update').onclick = () => act('update');
	$('password-form').onsubmit = (ev) => {
		ev.preventDefault();
		const password = $('password').value;
		run('password ' + quote(password)).then(() => {
			sessionStorage.setItem('password', password);
			$('password').value = '';
			say('password accepted');
			return refreshAll();
		}).catch(() => {});
	};

	for (const tab of document.querySelectorAll('#tabs button')) {
		tab.onclick = () => {
			for (const t of document.querySelectorAll('#tabs button')) t.classList.toggle('active', t === tab);
			for (const v of document.querySelectorAll('.view'))
				v.classList.toggle('active', v.id === 'view-' + tab.dataset.view);
		};
	}
}

wire();
connect();
